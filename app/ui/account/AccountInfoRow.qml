// A label and its value in a rounded, outlined box: the label takes four parts of the width, the
// value six, aligned to the end.
import QtQuick
import QtQuick.Controls.Material

Rectangle {
    id: row

    property string label
    property string value

    readonly property var colors: appTheme.theme
    // A missing value: the table's "NA" or the literal "N/A" of a missing date. Both keep their
    // texts; drawn alike, lighter than a value, they read as the same absence side by side.
    readonly property bool missing: value === themeController.texts["notAvailable"]
                                    || value === "N/A"
    readonly property real inner: width - 28

    width: parent ? parent.width : implicitWidth
    implicitHeight: Math.max(labelText.implicitHeight, valueText.implicitHeight) + 20
    radius: 10
    color: "transparent"
    border.color: Qt.rgba(colors.outline.r, colors.outline.g, colors.outline.b, 0.45)

    Label {
        id: labelText
        anchors.left: parent.left
        anchors.leftMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        width: row.inner * 0.4
        text: row.label
        color: row.colors.onSurfaceVariant
        font.pixelSize: 14
        horizontalAlignment: Text.AlignLeft
        wrapMode: Text.Wrap
    }

    Label {
        id: valueText
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        width: row.inner * 0.6
        text: row.value
        color: row.missing ? row.colors.onSurfaceVariant : row.colors.onSurface
        font.pixelSize: 14
        font.weight: row.missing ? Font.Normal : Font.Medium
        font.italic: row.missing
        horizontalAlignment: Text.AlignRight
        wrapMode: Text.Wrap
    }
}
