// The home screen's server card: the current server's flag and name, how the server is chosen,
// and the "Select server" button that opens the picker sheet. Compact below 600 wide.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tovi.App

Item {
    id: root
    objectName: "serverSelectorWidget"

    // The home's signed-in account (a map, or undefined when signed out).
    property var user
    // The home column's compact class (its height is below 700); the card follows the width.
    property bool compact: false
    readonly property alias controller: controller
    readonly property alias sheet: sheet

    readonly property bool narrow: (Window.window ? Window.window.width : width) < 600
    readonly property bool rtl: themeController.locale === "ar" || themeController.locale === "fa"
    // Context properties, read here: inside the controller its own names would shadow them.
    readonly property var contextSnackBars: snackBars
    readonly property var contextTheme: themeController
    readonly property var contextAccessGate: typeof accessGate === "undefined" ? null : accessGate

    // As wide as the home column lets it be, up to this.
    implicitWidth: 560
    implicitHeight: card.implicitHeight

    ServerSelectorController {
        id: controller
        vpn: vpnProvider
        snackBars: root.contextSnackBars
        theme: root.contextTheme
        accessGate: root.contextAccessGate
        user: root.user
    }

    Rectangle {
        id: card
        anchors.fill: parent
        implicitHeight: content.implicitHeight + 2 * content.anchors.margins
        radius: root.narrow ? 14 : 18
        // The traffic cards' colour: the column's cards are one grey in the dark theme.
        color: appTheme.theme.card
        border.color: Qt.rgba(appTheme.theme.outline.r, appTheme.theme.outline.g,
                              appTheme.theme.outline.b, 0.35)

        RowLayout {
            id: content
            anchors.fill: parent
            anchors.margins: root.narrow ? 10 : 14
            spacing: root.narrow ? 10 : 14

            Rectangle {
                objectName: "serverCardFlag"
                Layout.preferredWidth: root.narrow ? 32 : 40
                Layout.preferredHeight: Layout.preferredWidth
                radius: root.narrow ? 8 : 10
                color: Qt.rgba(appTheme.theme.primary.r, appTheme.theme.primary.g,
                               appTheme.theme.primary.b, 0.10)

                CountryFlagWidget {
                    anchors.centerIn: parent
                    width: root.narrow ? 25 : 32
                    height: root.narrow ? 18 : 23
                    flag: controller.flag
                    country: controller.country
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2

                Label {
                    objectName: "serverCardTitle"
                    Layout.fillWidth: true
                    text: Bidi.base(controller.title)
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: root.narrow ? 15 : 17
                    font.weight: Font.DemiBold
                    color: appTheme.theme.onSurface
                    horizontalAlignment: Text.AlignLeft
                }
                Label {
                    objectName: "serverCardSubtitle"
                    Layout.fillWidth: true
                    text: Bidi.base(controller.subtitle)
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: root.narrow ? 12 : 13
                    color: appTheme.theme.onSurfaceVariant
                    horizontalAlignment: Text.AlignLeft
                }
            }

            Button {
                id: selectButton
                objectName: "selectServerButton"
                enabled: controller.buttonEnabled
                highlighted: true
                font.pixelSize: root.narrow ? 12 : 14
                font.capitalization: Font.MixedCase
                leftPadding: root.narrow ? 10 : 14
                rightPadding: leftPadding
                onClicked: controller.openPicker()

                contentItem: Item {
                    implicitWidth: controller.loadingServers ? busy.implicitWidth : buttonRow.implicitWidth
                    implicitHeight: buttonRow.implicitHeight

                    RowLayout {
                        id: buttonRow
                        anchors.centerIn: parent
                        visible: !controller.loadingServers
                        spacing: 6

                        Text {
                            text: "\uf48b"
                            font.family: "Material Design Icons"
                            font.pixelSize: selectButton.font.pixelSize + 4
                            color: selectButton.enabled ? appTheme.theme.onPrimary : appTheme.theme.onSurfaceVariant
                        }
                        Text {
                            text: themeController.texts["selectServer"]
                            font: selectButton.font
                            color: selectButton.enabled ? appTheme.theme.onPrimary : appTheme.theme.onSurfaceVariant
                        }
                    }
                    // The screens' own arc: drawn from its first frame, where Material's
                    // indicator starts from an empty arc.
                    Spinner {
                        id: busy
                        objectName: "serverCardBusy"
                        anchors.centerIn: parent
                        visible: controller.loadingServers
                        implicitWidth: 22
                        implicitHeight: 22
                        // On the disabled button's grey: the primary colour, not its text colour.
                        color: appTheme.theme.primary
                    }
                }
            }
        }
    }

    ServerPickerSheet {
        id: sheet
        picker: controller.picker
        rtl: root.rtl
    }
}
