// The picker sheet, 88 % of the window's height at its bottom: a header with a close button, a
// hint, the list ("Fastest server", then one card per country) and the OK button. Shown while
// the card's controller has a sheet; every row is a delegate of one list, so only what is on
// screen is drawn.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tovi.App

Popup {
    id: sheet

    property ServerPickerModel picker: null
    property bool rtl: false
    readonly property alias list: list
    readonly property alias okButton: okButton

    readonly property color primary: appTheme.theme.primary
    readonly property color outline: appTheme.theme.outline
    readonly property color surface: appTheme.theme.surface

    function tint(color, alpha) {
        return Qt.rgba(color.r, color.g, color.b, alpha)
    }
    function rtlBase(text) {
        return Bidi.base(text)
    }

    // A popup is no child of the root: it takes the theme again.
    Material.theme: appTheme.dark ? Material.Dark : Material.Light
    Material.primary: appTheme.theme.primary
    Material.accent: appTheme.theme.primary
    Material.background: appTheme.theme.background
    Material.foreground: appTheme.theme.onBackground

    parent: Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: parent ? parent.width : 0
    height: parent ? Math.round(parent.height * 0.88) : 0
    x: 0
    y: parent ? parent.height - height : 0
    padding: 0
    // The same dimming in both themes.
    Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.45)
    }
    enter: Transition {}
    exit: Transition {}
    // Open while the card has a sheet (a binding on visible would break at the first close).
    onPickerChanged: picker ? open() : close()
    // Closed without OK (the close button, Escape, a press outside): no result.
    onClosed: if (picker) picker.dismiss()

    background: Rectangle {
        color: appTheme.theme.background
        radius: 20
        // The bottom corners sit on the window's edge.
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: parent.radius
            color: parent.color
        }
    }

    contentItem: Item {
        LayoutMirroring.enabled: sheet.rtl
        LayoutMirroring.childrenInherit: true

        ColumnLayout {
            anchors.fill: parent
            anchors.topMargin: 8
            spacing: 10

            // The drag handle's place.
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                width: 36
                height: 4
                radius: 2
                color: sheet.tint(sheet.outline, 0.5)
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 8
                spacing: 10

                Text {
                    text: "\uf48b"
                    font.family: "Material Design Icons"
                    font.pixelSize: 24
                    color: sheet.primary
                }
                Label {
                    Layout.fillWidth: true
                    text: themeController.texts["selectServer"]
                    font.pixelSize: 19
                    font.weight: Font.DemiBold
                    color: appTheme.theme.onBackground
                    elide: Text.ElideRight
                    horizontalAlignment: Text.AlignLeft
                }
                ToolButton {
                    objectName: "pickerCloseButton"
                    text: "\uf156"
                    font.family: "Material Design Icons"
                    font.pixelSize: 22
                    ToolTip.visible: hovered
                    ToolTip.text: themeController.texts["close"]
                    onClicked: sheet.close()
                }
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                implicitHeight: hint.implicitHeight + 20
                radius: 12
                color: sheet.tint(sheet.primary, 0.08)
                border.color: sheet.tint(sheet.primary, 0.25)

                RowLayout {
                    id: hint
                    anchors.fill: parent
                    anchors.margins: 10
                    spacing: 10

                    Text {
                        Layout.alignment: Qt.AlignTop
                        text: "\uf2fd"
                        font.family: "Material Design Icons"
                        font.pixelSize: 20
                        color: sheet.primary
                    }
                    Label {
                        Layout.fillWidth: true
                        text: themeController.texts["serverPickerHint"]
                        wrapMode: Text.WordWrap
                        font.pixelSize: 12
                        color: appTheme.theme.onSurfaceVariant
                        horizontalAlignment: Text.AlignLeft
                    }
                }
            }

            ListView {
                id: list
                objectName: "pickerList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                model: sheet.picker
                boundsBehavior: Flickable.StopAtBounds
                reuseItems: true
                ScrollBar.vertical: ScrollBar {}

                delegate: ServerPickerRow {
                    width: ListView.view.width
                    owner: sheet
                    onActivated: sheet.picker.activate(index)
                }
            }

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: okButton.implicitHeight + 20
                color: sheet.surface

                Button {
                    id: okButton
                    objectName: "pickerOkButton"
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 16
                    anchors.topMargin: 6
                    anchors.bottomMargin: 8
                    highlighted: true
                    enabled: sheet.picker !== null && sheet.picker.okEnabled
                    text: themeController.texts["okConnect"]
                    font.pixelSize: 15
                    font.capitalization: Font.MixedCase
                    onClicked: sheet.picker.accept()

                    contentItem: Label {
                        text: okButton.text
                        font: okButton.font
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                        color: okButton.enabled ? appTheme.theme.onPrimary
                                                : appTheme.theme.onSurfaceVariant
                    }
                }
            }
        }
    }
}
