// One row of the picker sheet: the "Fastest server" tile, a country card's header, or one of an
// open card's rows ("Fastest in" the country, then its servers). The rows of one country draw
// one card together: the header its top, the last row its bottom.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tovi.App

Item {
    id: row
    objectName: "pickerRow"

    required property int index
    required property int kind
    required property string title
    required property string subtitle
    required property string flagText
    required property string flag
    required property string flagCountry
    required property string badge
    required property bool selected
    required property bool highlighted
    required property bool open
    required property bool lastInGroup
    property var owner

    signal activated()

    readonly property bool automatic: kind === ServerPickerModel.Automatic
    readonly property bool header: kind === ServerPickerModel.Country
    readonly property bool choice: !automatic && !header
    readonly property bool framed: highlighted || (automatic && selected)
    readonly property bool cardTop: automatic || header
    readonly property bool cardBottom: automatic || lastInGroup

    implicitHeight: body.height + (automatic ? 12 : (lastInGroup ? 10 : 0))

    Item {
        id: body
        x: 16
        width: parent.width - 32
        height: row.automatic ? 68 : (row.header ? 62 : 54)
        clip: true

        Rectangle {
            id: frame
            width: parent.width
            radius: 14
            y: row.cardTop ? 0 : -radius
            height: body.height + (row.cardTop ? 0 : radius) + (row.cardBottom ? 0 : radius)
            color: row.automatic && row.selected ? row.owner.tint(row.owner.primary, 0.10)
                                                 : row.owner.surface
            border.width: row.framed ? 1.5 : 1
            border.color: row.framed ? row.owner.primary : row.owner.tint(row.owner.outline, 0.3)
        }

        // Between the rows of an open card.
        Rectangle {
            visible: row.choice
            x: 14
            width: parent.width - 28
            height: 1
            color: row.owner.tint(row.owner.outline, 0.15)
        }

        MouseArea {
            anchors.fill: parent
            onClicked: row.activated()
        }

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: row.choice ? 26 : 14
            anchors.rightMargin: 14
            spacing: 12

            Item {
                Layout.preferredWidth: 30
                Layout.preferredHeight: 30

                // An emoji flag as text; any other flag (a code, an image's name) by the
                // country-flag rule, a globe when that finds none; no flag: the row's icon.
                Text {
                    objectName: "pickerFlagEmoji"
                    anchors.fill: parent
                    visible: row.flagText !== ""
                    text: row.flagText
                    font.family: "Noto Color Emoji"
                    font.pixelSize: 22
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                CountryFlagWidget {
                    objectName: "pickerFlagImage"
                    anchors.centerIn: parent
                    width: 28
                    height: 20
                    visible: row.flagText === "" && row.flag !== ""
                    flag: row.flag
                    country: row.flagCountry
                }
                Text {
                    anchors.centerIn: parent
                    visible: row.flag === ""
                    text: row.automatic ? "\uf241"
                                        : row.header ? "\uf1e7"
                                                     : row.kind === ServerPickerModel.CountryFastest
                                                       ? "\uf4c5" : "\uf48b"
                    font.family: "Material Design Icons"
                    font.pixelSize: 24
                    color: row.owner.primary
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8

                    Label {
                        Layout.fillWidth: !row.header
                        Layout.maximumWidth: row.header ? body.width - 160 : -1
                        text: row.owner.rtlBase(row.title)
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.pixelSize: row.choice ? 14 : 15
                        font.weight: row.header || row.automatic || row.selected ? Font.DemiBold
                                                                                 : Font.Normal
                        color: appTheme.theme.onSurface
                        horizontalAlignment: Text.AlignLeft
                    }
                    Rectangle {
                        objectName: "serverCountBadge"
                        visible: row.header
                        implicitWidth: badgeText.implicitWidth + 14
                        implicitHeight: badgeText.implicitHeight + 4
                        radius: height / 2
                        color: row.owner.tint(row.owner.primary, 0.12)

                        Label {
                            id: badgeText
                            anchors.centerIn: parent
                            text: row.badge
                            font.pixelSize: 11
                            color: row.owner.primary
                        }
                    }
                    Item {
                        visible: row.header
                        Layout.fillWidth: true
                    }
                }
                Label {
                    Layout.fillWidth: true
                    visible: row.subtitle !== ""
                    // A latency ("45 ms") keeps its order in a right-to-left row.
                    text: row.owner.rtlBase(row.kind === ServerPickerModel.Server
                                            ? Bidi.isolate(row.subtitle) : row.subtitle)
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: 12
                    color: row.highlighted && row.header ? row.owner.primary
                                                         : appTheme.theme.onSurfaceVariant
                    horizontalAlignment: Text.AlignLeft
                }
            }

            Text {
                text: row.header ? "\uf140" : (row.selected ? "\uf43e" : "\uf43d")
                rotation: row.header && row.open ? 180 : 0
                font.family: "Material Design Icons"
                font.pixelSize: 22
                color: row.selected || row.header ? row.owner.primary
                                                  : row.owner.tint(row.owner.outline, 0.8)
            }
        }
    }
}
