// The per-application settings page: the filter mode, the program picked with the file dialog,
// the list of programs and OK. The controller holds the logic; nothing is stored before OK.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts
import Tovi.App

Page {
    id: page
    objectName: "settingsWindowsPage"

    readonly property var texts: themeController.texts
    readonly property var colors: appTheme.theme
    // Holds the spinners still (for screenshots).
    property bool animationsFrozen: false
    readonly property alias controller: controller
    readonly property alias fileDialog: fileDialog
    // The context's objects under names of their own: inside the controller the plain names
    // would be its own properties.
    readonly property SnackBarService snackBarHost: snackBars
    readonly property NavigationModel navigationModel: navigation

    SettingsWindowsController {
        id: controller
        vpn: vpnProvider
        snackBars: page.snackBarHost
        navigation: page.navigationModel
        theme: themeController
    }

    Component.onCompleted: controller.start()

    background: Rectangle {
        color: page.colors.background
    }

    header: BackTitleBar {
        title: page.texts["windowsSettings"]
        onBackClicked: page.navigationModel.back()
    }

    FileDialog {
        id: fileDialog
        objectName: "programDialog"
        title: page.texts["selectApplication"]
        fileMode: FileDialog.OpenFile
        // Qt's own dialog reads the patterns between the brackets only.
        nameFilters: ["*.exe (*.exe)"]
        onAccepted: controller.pickFile(selectedFile)
    }

    // Qt's dialog is the window's, not the page's: the theme, direction and modality again.
    ThemedQtDialog {
        objectName: "programDialogTheme"
        dialog: fileDialog
        dark: appTheme.dark
        mirrored: page.LayoutMirroring.enabled
        accent: page.colors.primary
        outline: page.colors.outline
        pressed: page.colors.inputFill
        background: page.colors.surface
        foreground: page.colors.onSurface
    }

    Spinner {
        objectName: "settingsWindowsSpinner"
        anchors.centerIn: parent
        width: 36
        height: 36
        visible: controller.isLoading
        frozen: page.animationsFrozen
    }

    component Card: Rectangle {
        radius: 16
        color: page.colors.surface
        border.color: Qt.alpha(page.colors.outline, 0.35)
    }

    ColumnLayout {
        visible: !controller.isLoading
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        Card {
            Layout.fillWidth: true
            implicitHeight: modes.implicitHeight + 16

            Column {
                id: modes
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter

                Repeater {
                    model: [
                        { "mode": "allow", "title": "allowSelectedAppsOnly", "hint": "allowSelectedAppsHint" },
                        { "mode": "disallow", "title": "disallowSelectedApps", "hint": "disallowSelectedAppsHint" }
                    ]
                    delegate: ItemDelegate {
                        required property var modelData
                        objectName: "mode_" + modelData.mode
                        width: modes.width
                        onClicked: controller.mode = modelData.mode
                        contentItem: RowLayout {
                            spacing: 12
                            RadioButton {
                                checked: controller.mode === modelData.mode
                                onClicked: controller.mode = modelData.mode
                                padding: 0
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                Label {
                                    Layout.fillWidth: true
                                    horizontalAlignment: Text.AlignLeft
                                    wrapMode: Text.Wrap
                                    text: page.texts[modelData.title]
                                    font.pixelSize: 16
                                    color: page.colors.onSurface
                                }
                                Label {
                                    Layout.fillWidth: true
                                    horizontalAlignment: Text.AlignLeft
                                    wrapMode: Text.Wrap
                                    text: page.texts[modelData.hint]
                                    font.pixelSize: 13
                                    color: page.colors.onSurfaceVariant
                                }
                            }
                        }
                    }
                }
            }
        }

        Card {
            Layout.fillWidth: true
            implicitHeight: pathRow.implicitHeight + 24

            RowLayout {
                id: pathRow
                anchors.fill: parent
                anchors.margins: 12
                spacing: 12

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    Label {
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignLeft
                        text: page.texts["executablePath"]
                        font.pixelSize: 12
                        color: page.colors.onSurfaceVariant
                    }
                    TextField {
                        objectName: "pathField"
                        Layout.fillWidth: true
                        readOnly: true
                        text: controller.pathText
                        // The same in every language.
                        placeholderText: "C:\\Program Files\\App\\App.exe"
                        horizontalAlignment: Text.AlignLeft
                        font.pixelSize: 14
                        color: page.colors.onSurface
                    }
                }

                Button {
                    id: browseButton
                    objectName: "browseButton"
                    implicitHeight: 44
                    leftPadding: 18
                    rightPadding: 18
                    onClicked: fileDialog.open()
                    background: Rectangle {
                        radius: 10
                        color: page.colors.primary
                        opacity: browseButton.down ? 0.8 : 1
                    }
                    contentItem: Label {
                        text: page.texts["browse"]
                        font.pixelSize: 15
                        font.weight: Font.Medium
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        color: page.colors.onPrimary
                    }
                }
            }
        }

        Card {
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true

            ListView {
                id: list
                objectName: "programList"
                anchors.fill: parent
                anchors.margins: 4
                model: controller.programs
                delegate: ItemDelegate {
                    required property var modelData
                    width: list.width
                    contentItem: RowLayout {
                        spacing: 8
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label {
                                Layout.fillWidth: true
                                horizontalAlignment: Text.AlignLeft
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                text: modelData.name
                                font.pixelSize: 15
                                color: page.colors.onSurface
                            }
                            Label {
                                Layout.fillWidth: true
                                horizontalAlignment: Text.AlignLeft
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                text: modelData.path
                                font.pixelSize: 12
                                color: page.colors.onSurfaceVariant
                            }
                        }
                        ToolButton {
                            objectName: "remove_" + modelData.name
                            onClicked: controller.removePath(modelData.path)
                            contentItem: Label {
                                text: "\uF1C0"
                                font.family: "Material Design Icons"
                                font.pixelSize: 22
                                horizontalAlignment: Text.AlignHCenter
                                verticalAlignment: Text.AlignVCenter
                                color: page.colors.error
                            }
                        }
                    }
                }
            }

            Label {
                objectName: "noAppsLabel"
                visible: list.count === 0
                anchors.centerIn: parent
                text: page.texts["noAppsSelected"]
                font.pixelSize: 15
                color: page.colors.onSurfaceVariant
            }
        }

        Label {
            objectName: "settingsLoadError"
            visible: controller.loadError !== ""
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignLeft
            wrapMode: Text.Wrap
            text: Bidi.base(controller.loadError)
            font.pixelSize: 13
            color: page.colors.error
        }

        Button {
            id: okButton
            objectName: "okButton"
            Layout.fillWidth: true
            implicitHeight: 50
            enabled: controller.canSave
            onClicked: controller.saveSettings()
            background: Rectangle {
                radius: 12
                color: page.colors.primary
                opacity: okButton.enabled ? 1 : 0.45
            }
            contentItem: Item {
                implicitHeight: 24
                Spinner {
                    objectName: "okSpinner"
                    anchors.centerIn: parent
                    visible: controller.isSaving
                    color: page.colors.onPrimary
                    frozen: page.animationsFrozen
                }
                Label {
                    anchors.centerIn: parent
                    visible: !controller.isSaving
                    text: page.texts["ok"]
                    font.pixelSize: 16
                    font.weight: Font.Medium
                    color: page.colors.onPrimary
                }
            }
        }
    }
}
