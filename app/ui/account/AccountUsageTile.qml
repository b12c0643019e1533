// One usage figure: an icon badge, the label, and the value in bold at the end.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

Rectangle {
    id: tile

    property string label
    property string value
    // A glyph of the Material Design icon font.
    property string icon

    readonly property var colors: appTheme.theme

    width: parent ? parent.width : implicitWidth
    implicitHeight: 52
    radius: 12
    color: Qt.rgba(colors.primary.r, colors.primary.g, colors.primary.b, 0.06)

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 14
        spacing: 12

        Rectangle {
            implicitWidth: 34
            implicitHeight: 34
            radius: 10
            color: Qt.rgba(tile.colors.primary.r, tile.colors.primary.g, tile.colors.primary.b, 0.14)

            Label {
                anchors.centerIn: parent
                text: tile.icon
                font.family: "Material Design Icons"
                font.pixelSize: 19
                color: tile.colors.primary
            }
        }

        Label {
            Layout.fillWidth: true
            text: tile.label
            color: tile.colors.onSurfaceVariant
            font.pixelSize: 14
            horizontalAlignment: Text.AlignLeft
            elide: Text.ElideRight
        }

        Label {
            text: tile.value
            color: tile.colors.onSurface
            font.pixelSize: 15
            font.bold: true
        }
    }
}
