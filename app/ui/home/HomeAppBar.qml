// The home's app bar, the same in every state: the drawer's button, the title centred, then
// settings, the language menu (a flag and each language's own name) and the theme toggle.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tovi.App

ToolBar {
    id: bar
    objectName: "homeAppBar"

    required property HomeController controller
    readonly property bool rightToLeft: themeController.locale === "ar"
                                        || themeController.locale === "fa"

    // Narrow windows: the buttons give up some of their padding so the name keeps its room.
    readonly property bool narrowBar: width < 440

    // The language items are made when the menu first opens: the flags' colour font loads then.
    property bool languagesMade: false

    signal menuRequested

    Material.background: appTheme.theme.appBar
    Material.foreground: appTheme.theme.onAppBar
    Material.elevation: 0

    component IconButton: ToolButton {
        id: button
        property int glyph
        property string tip
        implicitWidth: bar.narrowBar ? 40 : 48
        ToolTip.visible: hovered && tip.length > 0
        ToolTip.text: tip
        contentItem: Label {
            text: String.fromCodePoint(button.glyph)
            font.family: "Material Design Icons"
            font.pixelSize: 24
            color: appTheme.theme.onAppBar
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }

    Label {
        objectName: "homeTitle"
        // Centred in the bar where the buttons leave room for that, else moved aside within the
        // room between them; where even that room is too small, the type shrinks: the whole
        // name stays readable at every width the window allows.
        readonly property real room: Math.max(0, gap.width - 8)
        width: Math.min(implicitWidth, room)
        x: Math.max(gap.x + 4, Math.min((bar.width - width) / 2, gap.x + gap.width - 4 - width))
        anchors.verticalCenter: parent.verticalCenter
        fontSizeMode: Text.HorizontalFit
        minimumPixelSize: 13
        horizontalAlignment: Text.AlignHCenter
        text: "tovi-connect"
        color: appTheme.theme.onAppBar
        font.pixelSize: 20
        font.weight: Font.Medium
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        IconButton {
            objectName: "drawerButton"
            glyph: 0xF35C // menu
            onClicked: bar.menuRequested()
        }

        Item {
            id: gap
            Layout.fillWidth: true
        }

        IconButton {
            objectName: "settingsButton"
            glyph: 0xF493 // settings
            tip: themeController.texts["settings"]
            onClicked: bar.controller.openSettings()
        }

        ToolButton {
            id: languageButton
            objectName: "languageButton"
            ToolTip.visible: hovered
            ToolTip.text: themeController.texts["language"]
            leftPadding: bar.narrowBar ? 4 : 8
            rightPadding: leftPadding
            contentItem: Row {
                spacing: 4
                Label {
                    anchors.verticalCenter: parent.verticalCenter
                    text: String.fromCodePoint(0xF5CA) // translate
                    font.family: "Material Design Icons"
                    font.pixelSize: 22
                    color: appTheme.theme.onAppBar
                }
                Label {
                    objectName: "languageFace"
                    anchors.verticalCenter: parent.verticalCenter
                    text: bar.controller.languageFace
                    font.pixelSize: 14
                    font.weight: Font.Medium
                    color: appTheme.theme.onAppBar
                }
            }
            onClicked: {
                bar.languagesMade = true;
                languageMenu.popup(languageButton,
                                          bar.rightToLeft ? languageButton.width - languageMenu.width : 0,
                                          languageButton.height);
            }

            Menu {
                id: languageMenu
                objectName: "languageMenu"
                // A popup takes the window's theme from here, not from the root.
                Material.theme: appTheme.dark ? Material.Dark : Material.Light
                Material.background: appTheme.theme.surface
                Material.foreground: appTheme.theme.onSurface

                Instantiator {
                    active: bar.languagesMade
                    model: bar.controller.languages
                    delegate: MenuItem {
                        required property var modelData
                        objectName: "language_" + modelData.code
                        LayoutMirroring.enabled: bar.rightToLeft
                        LayoutMirroring.childrenInherit: true
                        contentItem: Row {
                            spacing: 12
                            // Flags and names are not mirrored: each reads in its own direction.
                            Label {
                                anchors.verticalCenter: parent.verticalCenter
                                text: modelData.flag
                                font.family: "Noto Color Emoji"
                                font.pixelSize: 20
                            }
                            Label {
                                anchors.verticalCenter: parent.verticalCenter
                                text: modelData.name
                                font.pixelSize: 15
                            }
                        }
                        onTriggered: bar.controller.chooseLanguage(modelData.code)
                    }
                    onObjectAdded: (index, object) => languageMenu.insertItem(index, object)
                    onObjectRemoved: (index, object) => languageMenu.removeItem(object)
                }
            }
        }

        IconButton {
            objectName: "themeToggle"
            // The light-mode icon while the theme is dark.
            glyph: bar.controller.showsLightModeIcon ? 0xF5A8 : 0xF594
            onClicked: bar.controller.toggleTheme()
        }
    }
}
