// The loading card while the start-up runs: the pulsing emblem with its turning ring, the title
// and hint, three step rows that spin until the card goes, and an indeterminate bar. Every
// movement follows one 1800 ms cycle (phase 0..1); tests stop it at a phase of their choice.
// Smaller when the height available is below 560.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tovi.App

Item {
    id: view
    objectName: "loadingView"

    // Where the cycle is, 0..1; runs while `running`.
    property real phase: 0
    property bool running: true
    readonly property bool compact: height < 560
    readonly property bool rightToLeft: themeController.locale === "ar"
                                        || themeController.locale === "fa"
    // Ease in, ease out to 1.06 over the first half of the cycle, held over the second.
    readonly property real pulse: {
        const t = phase < 0.5 ? phase * 2 : 1;
        const eased = t < 0.5 ? 4 * t * t * t : 1 - Math.pow(-2 * t + 2, 3) / 2;
        return 0.92 + (1.06 - 0.92) * eased;
    }

    function tint(color, alpha) {
        return Qt.rgba(color.r, color.g, color.b, alpha);
    }

    function localized(key) {
        // A right-to-left base for texts that may begin with Latin letters ("VPN …").
        return Bidi.base(themeController.texts[key]);
    }

    NumberAnimation on phase {
        from: 0
        to: 1
        duration: 1800
        loops: Animation.Infinite
        running: view.running
    }

    // An arc that turns with the cycle: the emblem's ring and each row's indicator. Painted with
    // the item, so it is there in the first frame (a canvas paints later), then only turned.
    component TurningArc: TurningArcFace {
        property real size: 24
        property real turn: 0
        width: size
        height: size
        color: appTheme.theme.primary
        rotation: turn * 360
    }

    component Step: RowLayout {
        id: step
        property int glyph
        property string label
        spacing: 12
        Layout.fillWidth: true

        Rectangle {
            Layout.preferredWidth: view.compact ? 30 : 36
            Layout.preferredHeight: Layout.preferredWidth
            radius: 10
            color: view.tint(appTheme.theme.primary, 0.12)
            Label {
                anchors.centerIn: parent
                text: String.fromCodePoint(step.glyph)
                font.family: "Material Design Icons"
                font.pixelSize: view.compact ? 17 : 20
                color: appTheme.theme.primary
            }
        }
        Label {
            objectName: "stepLabel"
            Layout.fillWidth: true
            text: step.label
            font.pixelSize: view.compact ? 13 : 14
            color: appTheme.theme.onSurface
            horizontalAlignment: Text.AlignLeft
            elide: Text.ElideRight
        }
        TurningArc {
            size: 16
            lineWidth: 2
            turn: view.phase
        }
    }

    Rectangle {
        id: card
        objectName: "loadingCard"
        anchors.centerIn: parent
        width: Math.min(390, view.width - 32)
        height: column.implicitHeight + 2 * column.anchors.margins
        radius: 20
        color: appTheme.theme.surface
        border.color: view.tint(appTheme.theme.outline, 0.25)

        ColumnLayout {
            id: column
            anchors.fill: parent
            anchors.margins: view.compact ? 18 : 24
            spacing: view.compact ? 10 : 14

            Item {
                id: emblem
                objectName: "loadingEmblem"
                readonly property real size: view.compact ? 84 : 112
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: size
                Layout.preferredHeight: size
                scale: view.pulse

                Rectangle {
                    anchors.fill: parent
                    radius: width / 2
                    color: view.tint(appTheme.theme.primary, 0.12)
                }
                TurningArc {
                    anchors.centerIn: parent
                    size: emblem.size - 8
                    lineWidth: 3
                    turn: view.phase
                }
                Rectangle {
                    anchors.centerIn: parent
                    width: emblem.size * 0.58
                    height: width
                    radius: width / 2
                    gradient: Gradient {
                        GradientStop {
                            position: 0
                            color: appTheme.theme.primary
                        }
                        GradientStop {
                            position: 1
                            color: appTheme.theme.secondary
                        }
                    }
                    Label {
                        anchors.centerIn: parent
                        text: String.fromCodePoint(0xF498) // shield
                        font.family: "Material Design Icons"
                        font.pixelSize: parent.width * 0.5
                        color: "white"
                    }
                }
            }

            Label {
                objectName: "loadingTitle"
                Layout.fillWidth: true
                text: view.localized("preparingApp")
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: view.compact ? 18 : 20
                font.weight: Font.DemiBold
                color: appTheme.theme.onSurface
            }

            Label {
                Layout.fillWidth: true
                text: view.localized("startupLoadingHint")
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: view.compact ? 13 : 14
                color: appTheme.theme.onSurfaceVariant
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.topMargin: view.compact ? 2 : 6
                spacing: view.compact ? 8 : 10

                Step {
                    objectName: "stepAccount"
                    glyph: 0xF004 // person
                    label: view.localized("loadingAccount")
                }
                Step {
                    objectName: "stepServer"
                    glyph: 0xF48B // server
                    label: view.localized("preparingVpnServer")
                }
                Step {
                    objectName: "stepStatus"
                    glyph: 0xF128 // statistics
                    label: view.localized("loadingConnectionStatus")
                }
            }

            // Indeterminate: a segment that runs across the track once a cycle.
            Rectangle {
                id: track
                objectName: "loadingBar"
                Layout.fillWidth: true
                Layout.topMargin: 4
                implicitHeight: 4
                radius: 2
                clip: true
                color: view.tint(appTheme.theme.primary, 0.18)
                Rectangle {
                    readonly property real travelled: (track.width + width) * view.phase - width
                    width: track.width * 0.35
                    height: track.height
                    radius: 2
                    color: appTheme.theme.primary
                    x: view.rightToLeft ? track.width - width - travelled : travelled
                }
            }
        }
    }
}
