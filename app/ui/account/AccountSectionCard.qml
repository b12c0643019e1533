// One card of the account page: a tinted rounded square with the icon, the title in bold, and
// the section's content below.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tovi.App

Rectangle {
    id: card

    property string title
    // A glyph of the Material Design icon font.
    property string icon
    default property alias content: body.data

    readonly property var colors: appTheme.theme

    implicitHeight: column.implicitHeight + 32
    radius: 16
    color: colors.surface
    border.color: Qt.rgba(colors.outline.r, colors.outline.g, colors.outline.b, 0.35)

    Column {
        id: column
        x: 16
        y: 16
        width: card.width - 32
        spacing: 14

        RowLayout {
            width: parent.width
            spacing: 12

            Rectangle {
                implicitWidth: 40
                implicitHeight: 40
                radius: 12
                color: Qt.rgba(card.colors.primary.r, card.colors.primary.g, card.colors.primary.b, 0.14)

                Label {
                    anchors.centerIn: parent
                    text: card.icon
                    font.family: "Material Design Icons"
                    font.pixelSize: 22
                    color: card.colors.primary
                }
            }

            Label {
                Layout.fillWidth: true
                // Its own base: right to left for a translated title, left to right for English.
                text: Bidi.base(card.title)
                horizontalAlignment: Text.AlignLeft
                font.bold: true
                font.pixelSize: 17
                color: card.colors.onSurface
                elide: Text.ElideRight
            }
        }

        Column {
            id: body
            width: parent.width
            spacing: 8
        }
    }
}
