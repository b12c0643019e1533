// The content of a usage card: the spinner while its holder loads, else its error text, else its
// tiles.
import QtQuick
import QtQuick.Controls.Material

Column {
    id: body

    // The controller's card map: `loading`, `error` and `tiles`.
    property var card
    property bool frozen: false

    readonly property var colors: appTheme.theme
    // Tiles by kind.
    readonly property var icons: ({
        "download": "\uF1DA",
        "upload": "\uF552",
        "devices": "\uF121",
        "total": "\uF4E2"
    })

    width: parent ? parent.width : implicitWidth
    spacing: 8

    Item {
        visible: body.card.loading
        width: parent.width
        height: 56

        Spinner {
            implicitWidth: 36
            implicitHeight: 36
            lineWidth: 3.5
            anchors.centerIn: parent
            frozen: body.frozen
        }
    }
    Label {
        visible: !body.card.loading && body.card.error !== ""
        width: parent.width
        text: body.card.error
        color: body.colors.error
        horizontalAlignment: Text.AlignLeft
        wrapMode: Text.Wrap
    }
    Repeater {
        model: body.card.tiles
        delegate: AccountUsageTile {
            required property var modelData
            label: modelData.label
            value: modelData.value
            icon: body.icons[modelData.kind]
        }
    }
}
