// The sign-in page: one card (at most 430 wide) over a vertical gradient, with the access-key
// form, its error box, "Log In With Key" and "Get Key". The controller holds the logic.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tovi.App

Page {
    id: page
    objectName: "signInPage"

    readonly property var texts: themeController.texts
    readonly property var colors: appTheme.theme
    // Holds the spinners still (for screenshots).
    property bool animationsFrozen: false
    readonly property alias controller: controller
    // The context's objects under names of their own: inside the controller the plain names
    // would be its own properties.
    readonly property SnackBarService snackBarHost: snackBars
    readonly property NavigationModel navigationModel: navigation

    SignInController {
        id: controller
        auth: authProvider
        vpn: vpnProvider
        api: apiProvider
        snackBars: page.snackBarHost
        navigation: page.navigationModel
        theme: themeController
    }

    background: Rectangle {
        gradient: Gradient {
            GradientStop { position: 0.0; color: Qt.tint(page.colors.background, Qt.alpha(page.colors.primary, 0.10)) }
            GradientStop { position: 1.0; color: page.colors.background }
        }
    }

    header: BackTitleBar {
        title: page.texts["signIn"]
        transparent: true
        onBackClicked: controller.goBack()
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, card.implicitHeight + 48)
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Pane {
            id: card
            objectName: "signInCard"
            width: Math.min(430, scroller.width - 32)
            anchors.horizontalCenter: parent.horizontalCenter
            y: Math.max(24, (scroller.contentHeight - implicitHeight) / 2)
            padding: 24
            Material.elevation: 2
            background: Rectangle {
                radius: 20
                color: page.colors.surface
                border.color: Qt.alpha(page.colors.outline, 0.35)
            }

            ColumnLayout {
                width: parent.width
                spacing: 14

                Rectangle {
                    Layout.alignment: Qt.AlignHCenter
                    implicitWidth: 64
                    implicitHeight: 64
                    radius: 18
                    color: page.colors.primaryContainer
                    Label {
                        anchors.centerIn: parent
                        text: "\uF33E"
                        font.family: "Material Design Icons"
                        font.pixelSize: 32
                        color: page.colors.onPrimaryContainer
                    }
                }

                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: controller.heading
                    font.pixelSize: 24
                    font.weight: Font.Bold
                    color: page.colors.onSurface
                }

                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: page.texts["signInByAccessKey"]
                    font.pixelSize: 15
                    color: page.colors.onSurfaceVariant
                }

                Rectangle {
                    objectName: "errorBox"
                    visible: controller.errorText !== ""
                    Layout.fillWidth: true
                    implicitHeight: errorRow.implicitHeight + 24
                    radius: 12
                    color: Qt.alpha(page.colors.error, 0.12)
                    border.color: Qt.alpha(page.colors.error, 0.45)

                    RowLayout {
                        id: errorRow
                        anchors.fill: parent
                        anchors.margins: 12
                        spacing: 10
                        Label {
                            Layout.alignment: Qt.AlignTop
                            text: "\uF028"
                            font.family: "Material Design Icons"
                            font.pixelSize: 20
                            color: page.colors.error
                        }
                        Label {
                            objectName: "errorText"
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignLeft
                            wrapMode: Text.Wrap
                            text: Bidi.base(controller.errorText)
                            font.pixelSize: 14
                            color: page.colors.error
                        }
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4

                    TextField {
                        id: keyField
                        objectName: "accessKeyField"
                        Layout.fillWidth: true
                        // Shown as typed; Enter submits nothing.
                        echoMode: TextInput.Normal
                        inputMethodHints: Qt.ImhNoPredictiveText
                        selectByMouse: true
                        font.pixelSize: 16
                        color: page.colors.onSurface
                        horizontalAlignment: Text.AlignLeft
                        // Padding does not mirror by itself; the icon leads in either direction.
                        leftPadding: keyField.LayoutMirroring.enabled ? 16 : 48
                        rightPadding: keyField.LayoutMirroring.enabled ? 48 : 16
                        topPadding: 22
                        bottomPadding: 8
                        implicitHeight: 58
                        placeholderText: ""
                        background: Rectangle {
                            radius: 12
                            color: page.colors.inputFill
                            border.width: keyField.activeFocus ? 2 : 1
                            border.color: keyField.activeFocus ? page.colors.primary
                                        : (controller.fieldError !== "" ? page.colors.error
                                                                         : page.colors.outline)
                        }

                        Label {
                            text: "\uF306"
                            font.family: "Material Design Icons"
                            font.pixelSize: 22
                            color: keyField.activeFocus ? page.colors.primary : page.colors.onSurfaceVariant
                            anchors.verticalCenter: parent.verticalCenter
                            anchors.left: parent.left
                            anchors.leftMargin: 14
                        }

                        // The label: in the middle while the field is empty and unfocused, small
                        // above the text otherwise.
                        Label {
                            readonly property bool raised: keyField.activeFocus || keyField.text !== ""
                            anchors.left: parent.left
                            anchors.leftMargin: 48
                            width: keyField.width - 64
                            horizontalAlignment: Text.AlignLeft
                            y: raised ? 6 : (keyField.height - height) / 2
                            text: page.texts["accessKey"]
                            font.pixelSize: raised ? 12 : 16
                            color: keyField.activeFocus ? page.colors.primary : page.colors.onSurfaceVariant
                        }
                    }

                    Label {
                        objectName: "fieldError"
                        visible: controller.fieldError !== ""
                        Layout.fillWidth: true
                        Layout.leftMargin: 12
                        horizontalAlignment: Text.AlignLeft
                        text: Bidi.base(controller.fieldError)
                        font.pixelSize: 12
                        color: page.colors.error
                    }
                }

                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignLeft
                    wrapMode: Text.Wrap
                    text: page.texts["accessKeyHint"]
                    font.pixelSize: 12
                    color: page.colors.onSurfaceVariant
                }

                Button {
                    id: loginButton
                    objectName: "logInButton"
                    Layout.fillWidth: true
                    implicitHeight: 52
                    enabled: !authProvider.isLoading
                    onClicked: controller.submitCodeLogin(keyField.text)
                    background: Rectangle {
                        radius: 12
                        color: page.colors.primary
                        opacity: loginButton.enabled ? 1 : 0.55
                    }
                    contentItem: Item {
                        implicitHeight: 24
                        Spinner {
                            objectName: "logInSpinner"
                            anchors.centerIn: parent
                            visible: authProvider.isLoading
                            color: page.colors.onPrimary
                            frozen: page.animationsFrozen
                        }
                        Row {
                            anchors.centerIn: parent
                            spacing: 8
                            visible: !authProvider.isLoading
                            Label {
                                id: loginArrow
                                text: "\uF342"
                                font.family: "Material Design Icons"
                                font.pixelSize: 20
                                color: page.colors.onPrimary
                                // The arrow points the reading direction, as the drawer's does.
                                transform: Scale {
                                    origin.x: loginArrow.width / 2
                                    xScale: loginArrow.LayoutMirroring.enabled ? -1 : 1
                                }
                            }
                            Label {
                                text: page.texts["logInWithKey"]
                                font.pixelSize: 16
                                font.weight: Font.Medium
                                color: page.colors.onPrimary
                            }
                        }
                    }
                }

                Button {
                    id: keyButton
                    objectName: "getKeyButton"
                    Layout.fillWidth: true
                    implicitHeight: 52
                    enabled: !controller.isOpeningKeyLink
                    onClicked: controller.openTelegramKeyLink()
                    background: Rectangle {
                        radius: 12
                        color: "transparent"
                        border.width: 1.5
                        border.color: page.colors.primary
                        opacity: keyButton.enabled ? 1 : 0.55
                    }
                    contentItem: Item {
                        implicitHeight: 24
                        Row {
                            anchors.centerIn: parent
                            spacing: 8
                            Item {
                                width: 22
                                height: 22
                                anchors.verticalCenter: parent.verticalCenter
                                Label {
                                    anchors.centerIn: parent
                                    visible: !controller.isOpeningKeyLink
                                    text: "\uF501"
                                    font.family: "Material Design Icons"
                                    font.pixelSize: 20
                                    color: page.colors.primary
                                }
                                Spinner {
                                    objectName: "getKeySpinner"
                                    anchors.fill: parent
                                    visible: controller.isOpeningKeyLink
                                    frozen: page.animationsFrozen
                                }
                            }
                            Label {
                                anchors.verticalCenter: parent.verticalCenter
                                text: page.texts["getKey"]
                                font.pixelSize: 16
                                font.weight: Font.Medium
                                color: page.colors.primary
                                opacity: keyButton.enabled ? 1 : 0.55
                            }
                        }
                    }
                }
            }
        }
    }
}
