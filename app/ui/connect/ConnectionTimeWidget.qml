// How long the tunnel has been up: the label above the connection holder's own text ("00:00"
// while no tunnel runs). Bound to the connection time alone, so no other change of the
// connection holder redraws it.
import QtQuick
import QtQuick.Controls.Material

Item {
    id: widget
    objectName: "connectionTimeWidget"

    // The home's signed-in account (unused here).
    property var user
    // The home column's compact class (unused here: the card keeps its size).
    property bool compact: false

    // Readable on the page's background in both themes.
    readonly property color labelColor: appTheme.theme.onSurfaceVariant
    readonly property color valueColor: appTheme.dark ? "#64B5F6" : "#1565C0"

    implicitWidth: Math.max(label.implicitWidth, value.implicitWidth)
    implicitHeight: column.implicitHeight

    Column {
        id: column
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 2

        Label {
            id: label
            anchors.horizontalCenter: parent.horizontalCenter
            text: themeController.texts["connectionTime"]
            color: widget.labelColor
            font.pixelSize: 14
        }
        Label {
            id: value
            objectName: "connectionTimeValue"
            anchors.horizontalCenter: parent.horizontalCenter
            text: vpnProvider.connectionTime
            color: widget.valueColor
            font.pixelSize: 18
            font.bold: true
        }
    }
}
