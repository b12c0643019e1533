// The access-code dialog: the code field, then Get Key, Later and OK. Modal; neither a click
// outside it nor Enter does anything. It ends by emitting finished(loggedIn) and closing: true
// after a successful sign-in, false after Later. The controller lives as long as the dialog.
import QtQuick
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

    modal: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: Overlay.overlay
    contentWidth: 320
    padding: 20
    topPadding: 8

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

    // A popup is no child of the window's root: it mirrors its own parts.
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
            Layout.fillWidth: true
            placeholderText: "ABC123"
            leftPadding: 44
            rightPadding: 12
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
                border.color: controller.errorText.length > 0 ? appTheme.theme.error
                              : codeField.activeFocus ? appTheme.theme.primary : appTheme.theme.outline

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
            text: controller.errorText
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
                text: dialog.texts["getKey"]
                enabled: controller.getKeyEnabled
                onClicked: controller.openKeyLink()
            }
            Button {
                objectName: "laterButton"
                flat: true
                text: dialog.texts["later"]
                enabled: controller.laterEnabled
                onClicked: controller.later()
            }
            Button {
                id: okButton
                objectName: "okButton"
                flat: true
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
                    BusyIndicator {
                        objectName: "submitSpinner"
                        anchors.centerIn: parent
                        visible: controller.submitting
                        running: visible
                        width: 20
                        height: 20
                        padding: 0
                    }
                }
            }
        }
    }
}
