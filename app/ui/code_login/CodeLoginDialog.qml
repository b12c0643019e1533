// The access-code dialog: the code field, then Get Key, Later and OK. Modal; neither a click
// outside it nor Enter does anything. It ends by emitting finished(loggedIn) and closing: true
// after a successful sign-in, false after Later. The controller lives as long as the dialog.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tovi.App

Dialog {
    id: dialog
    objectName: "codeLoginDialog"

    signal finished(bool loggedIn)

    readonly property alias controller: controller
    readonly property var texts: themeController.texts
    readonly property bool rightToLeft: controller.rightToLeft

    // A popup takes neither the root's theme nor its mirroring: it sets both itself.
    Material.theme: appTheme.dark ? Material.Dark : Material.Light
    Material.primary: appTheme.theme.primary
    Material.accent: appTheme.theme.primary
    Material.background: appTheme.theme.surface
    Material.foreground: appTheme.theme.onSurface

    modal: true
    closePolicy: Popup.NoAutoClose
    // The window's dim behind the dialog, the same in both themes.
    Overlay.modal: Rectangle { color: "#8A000000" }
    anchors.centerIn: Overlay.overlay
    contentWidth: 320
    padding: 20
    topPadding: 8

    // Each showing starts afresh; what an earlier one started no longer reaches it.
    onAboutToShow: {
        codeField.text = "";
        controller.begin();
    }
    onClosed: controller.end()

    CodeLoginController {
        id: controller
        auth: authProvider
        vpn: vpnProvider
        api: apiProvider
        theme: themeController
        onFinished: (loggedIn) => {
            dialog.close();
            dialog.finished(loggedIn);
        }
    }

    header: Label {
        LayoutMirroring.enabled: dialog.rightToLeft
        text: dialog.texts["accessCode"]
        horizontalAlignment: Text.AlignLeft
        padding: 20
        bottomPadding: 8
        font.pixelSize: 20
        font.bold: true
        color: appTheme.theme.onSurface
    }

    contentItem: ColumnLayout {
        LayoutMirroring.enabled: dialog.rightToLeft
        LayoutMirroring.childrenInherit: true
        spacing: 6

        Label {
            text: dialog.texts["enterCode"]
            color: codeField.activeFocus ? appTheme.theme.primary : appTheme.theme.onSurfaceVariant
            font.pixelSize: 12
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignLeft
        }

        TextField {
            id: codeField
            objectName: "codeField"
            placeholderTextColor: appTheme.theme.onSurfaceVariant
            Layout.fillWidth: true
            placeholderText: "ABC123"
            horizontalAlignment: TextInput.AlignLeft
            // Room for the icon at the start of the field, on the right from right to left.
            leftPadding: dialog.rightToLeft ? 12 : 44
            rightPadding: dialog.rightToLeft ? 44 : 12
            topPadding: 12
            bottomPadding: 12
            echoMode: TextInput.Normal
            focus: true
            // Enter neither submits nor closes.
            Keys.onReturnPressed: (event) => { event.accepted = true; }
            Keys.onEnterPressed: (event) => { event.accepted = true; }

            background: Rectangle {
                implicitHeight: 48
                radius: 6
                color: "transparent"
                border.width: codeField.activeFocus ? 2 : 1
                border.color: codeField.activeFocus ? appTheme.theme.primary : appTheme.theme.outline

                Text {
                    anchors.left: parent.left
                    anchors.leftMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    // key
                    text: "\uF306"
                    font.family: "Material Design Icons"
                    font.pixelSize: 22
                    color: appTheme.theme.onSurfaceVariant
                }
            }
        }

        Label {
            objectName: "errorText"
            visible: controller.errorText.length > 0
            // The sentence keeps its own direction: an English one its full stop at its end.
            text: Bidi.base(controller.errorText)
            color: appTheme.theme.error
            font.pixelSize: 12
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignLeft
        }
    }

    footer: Item {
        implicitHeight: actions.implicitHeight + 24
        LayoutMirroring.enabled: dialog.rightToLeft
        LayoutMirroring.childrenInherit: true

        RowLayout {
            id: actions
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.top: parent.top
            anchors.topMargin: 4
            spacing: 4

            Button {
                objectName: "getKeyButton"
                flat: true
                font.capitalization: Font.MixedCase
                Material.foreground: appTheme.theme.primary
                text: dialog.texts["getKey"]
                enabled: controller.getKeyEnabled
                onClicked: controller.openKeyLink()
            }
            Button {
                objectName: "laterButton"
                flat: true
                font.capitalization: Font.MixedCase
                Material.foreground: appTheme.theme.primary
                text: dialog.texts["later"]
                enabled: controller.laterEnabled
                onClicked: controller.later()
            }
            Button {
                id: okButton
                objectName: "okButton"
                flat: true
                font.capitalization: Font.MixedCase
                text: dialog.texts["ok"]
                enabled: controller.okEnabled
                onClicked: controller.submit(codeField.text)
                contentItem: Item {
                    implicitWidth: Math.max(okLabel.implicitWidth, 20)
                    implicitHeight: okLabel.implicitHeight

                    Label {
                        id: okLabel
                        anchors.centerIn: parent
                        visible: !controller.submitting
                        text: okButton.text
                        font: okButton.font
                        color: okButton.enabled ? appTheme.theme.primary : appTheme.theme.outline
                    }
                    Spinner {
                        objectName: "submitSpinner"
                        anchors.centerIn: parent
                        visible: controller.submitting
                        width: 20
                        height: 20
                    }
                }
            }
        }
    }
}
