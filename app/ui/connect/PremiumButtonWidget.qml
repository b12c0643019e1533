// The full-width button at the bottom of the home column: "My Subscription" for a signed-in
// user, "Get Key" for everybody else; both start the temporary key request. A dark gradient
// with gold in the dark theme, a pink gradient with white text in the light theme, both deep
// enough for the text to read at 4.5:1.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tovi.App

Item {
    id: widget
    objectName: "premiumButtonWidget"

    // The home's signed-in account (unused here: the session holder decides the label).
    property var user
    // The home column's compact class (its height is below 700).
    property bool compact: false

    readonly property alias controller: controller
    // Under names of their own: inside the controller a property's own name means itself.
    readonly property SnackBarService snackBarService: snackBars
    readonly property NavigationModel navigationModel: navigation
    // The application's gate, when the start-up gives one.
    readonly property var contextAccessGate: typeof accessGate === "undefined" ? null : accessGate

    readonly property bool dark: appTheme.dark
    readonly property color gold: "#E6C068"
    readonly property color foreground: dark ? gold : "white"

    implicitWidth: 360
    implicitHeight: compact ? 46 : 52
    // Full width in a layout.
    Layout.fillWidth: true

    PremiumButtonController {
        id: controller
        auth: authProvider
        vpn: vpnProvider
        api: apiProvider
        theme: themeController
        snackBars: widget.snackBarService
        navigation: widget.navigationModel
        accessGate: widget.contextAccessGate
    }

    AbstractButton {
        id: button
        objectName: "premiumButton"
        anchors.fill: parent
        text: controller.label
        onClicked: controller.tap()

        background: Rectangle {
            radius: widget.compact ? 13 : 15
            border.width: widget.dark ? 1 : 0
            border.color: Qt.rgba(widget.gold.r, widget.gold.g, widget.gold.b, 0.7)
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0.0; color: widget.dark ? "#2E2A24" : "#C2185B" }
                GradientStop { position: 1.0; color: widget.dark ? "#15171B" : "#D81B60" }
            }

            Rectangle {
                anchors.fill: parent
                radius: parent.radius
                color: widget.foreground
                opacity: button.pressed ? 0.16 : button.hovered ? 0.07 : 0
            }
        }

        contentItem: Item {
            Row {
                anchors.centerIn: parent
                spacing: 8
                // The icon first in the reading order (a control's content does not inherit it).
                LayoutMirroring.enabled: widget.LayoutMirroring.enabled

                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    // crown
                    text: "\uF1A5"
                    font.family: "Material Design Icons"
                    font.pixelSize: widget.compact ? 20 : 22
                    color: widget.foreground
                }
                Label {
                    objectName: "premiumLabel"
                    anchors.verticalCenter: parent.verticalCenter
                    text: button.text
                    color: widget.foreground
                    font.pixelSize: widget.compact ? 15 : 16
                    font.bold: true
                }
            }
        }
    }
}
