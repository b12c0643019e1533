// A page's title bar: the centred title and, leading, a back arrow (mirrored in right-to-left
// languages, where "back" points the other way).
import QtQuick
import QtQuick.Controls.Material

ToolBar {
    id: bar

    property string title
    // Transparent over the page's own background; else the theme's app bar.
    property bool transparent: false

    signal backClicked()

    implicitHeight: 56
    Material.elevation: 0
    background: Rectangle {
        color: bar.transparent ? "transparent" : appTheme.theme.appBar
    }

    ToolButton {
        id: backButton
        objectName: "backButton"
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        onClicked: bar.backClicked()
        contentItem: Label {
            text: "\uF04D"
            font.family: "Material Design Icons"
            font.pixelSize: 24
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            color: bar.transparent ? appTheme.theme.onBackground : appTheme.theme.onAppBar
            transform: Scale {
                origin.x: backButton.contentItem.width / 2
                xScale: bar.LayoutMirroring.enabled ? -1 : 1
            }
        }
    }

    Label {
        anchors.centerIn: parent
        width: parent.width - 2 * (backButton.width + 8)
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
        text: bar.title
        font.pixelSize: 20
        font.weight: Font.Medium
        color: bar.transparent ? appTheme.theme.onBackground : appTheme.theme.onAppBar
    }
}
