// The snack bar on screen, if any: a plain one across the bottom edge, a floating one lifted
// above it with rounded corners; its action button when it has one.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tovi.App

Item {
    id: host
    objectName: "snackBarHost"

    readonly property bool floating: snackBars.floating

    implicitHeight: bar.implicitHeight + (floating ? 24 : 0)
    visible: snackBars.visible

    Rectangle {
        id: bar
        objectName: "snackBar"
        anchors.fill: parent
        anchors.margins: host.floating ? 12 : 0
        implicitHeight: Math.max(48, row.implicitHeight + 16)
        radius: host.floating ? 8 : 0
        color: appTheme.theme.snackBar

        RowLayout {
            id: row
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 8
            spacing: 8

            Label {
                objectName: "snackBarText"
                Layout.fillWidth: true
                // A localised Arabic or Persian notice reads from right to left even when it
                // begins with Latin letters ("VPN …"); an English one keeps its own direction.
                text: Bidi.base(snackBars.text)
                color: appTheme.theme.onSnackBar
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignLeft
                font.pixelSize: 14
            }

            Button {
                visible: snackBars.actionLabel.length > 0
                text: snackBars.actionLabel
                flat: true
                // Written as every other button of the application, not in capitals.
                font.capitalization: Font.MixedCase
                Material.foreground: appTheme.theme.snackBarAction
                onClicked: snackBars.pressAction()
            }
        }
    }
}
