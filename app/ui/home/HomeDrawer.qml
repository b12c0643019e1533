// The home's drawer: the application's icon above "tovi-connect", then the entries for who is
// signed in (account, settings, logout) or not (log in). Opens from the right in Arabic and
// Persian; a popup is not under the window's root, so it mirrors itself.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tovi.App

Drawer {
    id: drawer
    objectName: "homeDrawer"

    required property HomeController controller
    property bool rightToLeft: false
    // Each entry's icon by name.
    readonly property var glyphs: ({
            "person": 0xF004,
            "settings": 0xF493,
            "logout": 0xF343,
            "login": 0xF342
        })

    edge: rightToLeft ? Qt.RightEdge : Qt.LeftEdge
    width: Math.min(304, (parent ? parent.width : 304) * 0.85)
    height: parent ? parent.height : 0

    background: Rectangle {
        color: appTheme.theme.surface
    }

    // Made when the drawer first moves.
    property bool contentMade: false
    onPositionChanged: if (position > 0) contentMade = true

    contentItem: Loader {
        active: drawer.contentMade
        LayoutMirroring.enabled: drawer.rightToLeft
        LayoutMirroring.childrenInherit: true
        sourceComponent: ColumnLayout {
            spacing: 0

            Rectangle {
                objectName: "drawerHeader"
                Layout.fillWidth: true
                Layout.preferredHeight: 176
                color: appTheme.theme.primaryContainer

                Column {
                    anchors.centerIn: parent
                    spacing: 12

                    Image {
                        id: icon
                        objectName: "drawerIcon"
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 84
                        height: 84
                        source: "qrc:/qt/qml/Tovi/App/icons/icon.png"
                        sourceSize: Qt.size(168, 168)
                        // The asset's rounded square: corner radius 22 at this size.
                        smooth: true
                    }

                    Label {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "tovi-connect"
                        font.pixelSize: 20
                        font.weight: Font.Medium
                        color: appTheme.theme.onPrimaryContainer
                    }
                }
            }

            Repeater {
                model: drawer.controller.drawerEntries
                delegate: ItemDelegate {
                    required property var modelData
                    objectName: "drawerEntry_" + modelData.id
                    Layout.fillWidth: true
                    height: 56
                    contentItem: RowLayout {
                        spacing: 24
                        Label {
                            id: entryIcon
                            // The arrows of logout and login point a direction: mirrored.
                            readonly property bool mirrored: drawer.rightToLeft
                                                             && (modelData.icon === "logout"
                                                                 || modelData.icon === "login")
                            text: String.fromCodePoint(drawer.glyphs[modelData.icon])
                            font.family: "Material Design Icons"
                            font.pixelSize: 24
                            color: appTheme.theme.onSurfaceVariant
                            transform: Scale {
                                origin.x: entryIcon.width / 2
                                xScale: entryIcon.mirrored ? -1 : 1
                            }
                        }
                        Label {
                            Layout.fillWidth: true
                            text: Bidi.base(modelData.text)
                            font.pixelSize: 15
                            color: appTheme.theme.onSurface
                            horizontalAlignment: Text.AlignLeft
                        }
                    }
                    onClicked: drawer.controller.activateDrawerEntry(modelData.id)
                }
            }

            Item {
                Layout.fillHeight: true
            }
        }
    }
}
