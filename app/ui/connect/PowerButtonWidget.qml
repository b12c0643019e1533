// The power button: a disc in the state's colour with its glow and power icon, the two turning
// rings of dots and the pulse while a start, a stop or a server switch runs, the overlay that
// says what is going on (with the cancel button during a start), and the "Connected" badge.
// Everything it shows comes from its controller; it only lays out and animates.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Shapes
import QtQuick.Window
import Tovi.App

Item {
    id: root
    objectName: "powerButtonWidget"

    // The home's signed-in account (a map, or undefined when signed out).
    property var user
    // The home column's compact class; the button sizes itself by the window instead.
    property bool compact: false
    // Tests freeze the loop: the rings and the pulse then show `phase`, and the fades jump.
    property bool frozen: false
    property real phase: 0
    readonly property alias controller: controller

    readonly property color blue: "#1E88E5"
    readonly property color green: "#43A047"
    readonly property color red: "#E53935"
    readonly property color cancelRed: "#E53935"      // red 600
    readonly property color cancellingRed: "#E57373"  // red 300
    readonly property color toneColor: controller.tone === PowerButtonController.Green
                                       ? green
                                       : controller.tone === PowerButtonController.Red ? red : blue
    // The colour the disc and its glow show: one value, so the two change together.
    property color shownTone: toneColor
    Behavior on shownTone {
        enabled: !root.frozen
        ColorAnimation { duration: 220 }
    }
    // The overlay and the badge are laid out at the portrait disc's size and shrink with the
    // square: to the landscape disc, and a little in the compact class.
    readonly property real contentScale: controller.landscape ? 150 / 180
                                                              : controller.compact ? 0.93 : 1
    readonly property string iconFont: "Material Design Icons"
    // Named apart from the controller's own properties of the same names.
    readonly property QtObject contextSnackBars: snackBars

    implicitWidth: controller.squareSize
    implicitHeight: controller.squareSize
    // How far the rings reach beyond the square on each side: the blocks around keep that clear.
    readonly property real ringOverflow: Math.max(0, (dots.extent - controller.squareSize) / 2)

    PowerButtonController {
        id: controller
        vpn: vpnProvider
        snackBars: root.contextSnackBars
        theme: themeController
        services: typeof powerButtonServices === "undefined" ? null : powerButtonServices
        user: root.user
        windowWidth: root.Window.width
        windowHeight: root.Window.height
    }

    // 30 steps a second: the rings look as they do at the screen's rate, and a start shares the
    // GUI thread with half the frames.
    LoopClock {
        id: loop
        duration: 1400
        framesPerSecond: 30
        running: controller.animating && !root.frozen
        onPhaseChanged: root.phase = phase
    }

    // The rings reach beyond the square: the item holds them whole, centred on it.
    PowerDots {
        id: dots
        objectName: "powerDots"
        anchors.centerIn: parent
        width: extent
        height: extent
        visible: controller.animating
        progress: root.phase
        outerColor: root.blue
        innerColor: root.toneColor
        outerRadius: controller.outerRadius
        innerRadius: controller.innerRadius
    }

    Item {
        id: circle
        objectName: "powerCircle"
        anchors.centerIn: parent
        width: controller.diameter
        height: width
        scale: controller.animating ? 1 + 0.025 * Math.sin(2 * Math.PI * root.phase) : 1
        Behavior on width {
            enabled: !root.frozen
            NumberAnimation { duration: 220; easing.type: Easing.OutCubic }
        }

        // The glow, larger while the button animates.
        Shape {
            id: glow
            property real reach: controller.animating ? 26 : 16
            anchors.centerIn: parent
            width: circle.width + 2 * reach
            height: width
            Behavior on reach {
                enabled: !root.frozen
                NumberAnimation { duration: 220 }
            }
            ShapePath {
                strokeWidth: -1
                fillGradient: RadialGradient {
                    centerX: glow.width / 2
                    centerY: glow.height / 2
                    centerRadius: glow.width / 2
                    focalX: centerX
                    focalY: centerY
                    GradientStop {
                        position: circle.width / glow.width - 0.02
                        color: Qt.rgba(root.shownTone.r, root.shownTone.g, root.shownTone.b, 0.45)
                    }
                    GradientStop {
                        position: 1
                        color: Qt.rgba(root.shownTone.r, root.shownTone.g, root.shownTone.b, 0)
                    }
                }
                PathAngleArc {
                    centerX: glow.width / 2
                    centerY: glow.height / 2
                    radiusX: glow.width / 2
                    radiusY: glow.height / 2
                    startAngle: 0
                    sweepAngle: 360
                }
            }
        }

        Rectangle {
            id: disc
            objectName: "powerDisc"
            anchors.fill: parent
            radius: width / 2
            color: root.shownTone
        }

        // Under the overlay's white texts: the disc's blue and red alone give them too little
        // contrast.
        Rectangle {
            objectName: "powerScrim"
            anchors.fill: parent
            radius: width / 2
            color: "black"
            opacity: 0.24 * overlay.opacity
            visible: opacity > 0
        }

        Label {
            objectName: "powerIcon"
            anchors.centerIn: parent
            text: "\uF425"
            font.family: root.iconFont
            font.pixelSize: controller.iconSize
            color: "white"
            opacity: overlay.shown ? 0 : 1
            Behavior on opacity {
                enabled: !root.frozen
                NumberAnimation { duration: 160 }
            }
        }

        TapHandler {
            objectName: "powerTap"
            enabled: !controller.tapsBlocked
            onTapped: controller.tap()
        }
    }

    // What is going on; takes pointer events only while it holds the cancel button.
    Item {
        id: overlay
        objectName: "powerOverlay"
        readonly property bool shown: controller.animating
        anchors.centerIn: parent
        width: controller.diameter / root.contentScale
        height: width
        opacity: shown ? 1 : 0
        scale: (shown ? 1 : 0.97) * root.contentScale
        visible: opacity > 0
        enabled: controller.showCancel
        Behavior on opacity {
            enabled: !root.frozen
            NumberAnimation { duration: 180 }
        }
        Behavior on scale {
            enabled: !root.frozen
            NumberAnimation { duration: 220 }
        }

        Column {
            anchors.centerIn: parent
            width: parent.width - 24
            spacing: 4

            Label {
                objectName: "overlayIcon"
                anchors.horizontalCenter: parent.horizontalCenter
                text: controller.overlayDisconnecting ? "\uF425" : "\uF498"
                font.family: root.iconFont
                font.pixelSize: 28
                color: "white"
            }
            Label {
                objectName: "overlayTitle"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: controller.overlayTitle
                font.pixelSize: 16
                font.weight: Font.DemiBold
                color: "white"
            }
            Label {
                objectName: "overlayHint"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                maximumLineCount: 3
                text: controller.overlayHint
                // At least 11 on screen, also in landscape, where the overlay is shrunk.
                font.pixelSize: Math.ceil(12 / root.contentScale)
                lineHeight: 0.95
                color: "white"
            }
            Item {
                width: 1
                height: 2
            }
            Button {
                id: cancelButton
                objectName: "cancelButton"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: controller.showCancel
                enabled: !controller.isCancelling
                height: 30
                topInset: 0
                bottomInset: 0
                leftPadding: 10
                rightPadding: 12
                Accessible.name: controller.cancelAccessibleName
                Material.elevation: 0
                background: Rectangle {
                    radius: height / 2
                    color: controller.isCancelling ? root.cancellingRed : root.cancelRed
                }
                contentItem: Row {
                    spacing: 6
                    // Drawn from its first frame, unlike Material's busy indicator.
                    Spinner {
                        objectName: "cancellingSpinner"
                        visible: controller.isCancelling
                        frozen: root.frozen
                        width: 16
                        height: 16
                        lineWidth: 2
                        anchors.verticalCenter: parent.verticalCenter
                        color: "white"
                    }
                    Label {
                        visible: !controller.isCancelling
                        anchors.verticalCenter: parent.verticalCenter
                        text: "\uF156"
                        font.family: root.iconFont
                        font.pixelSize: 16
                        color: "white"
                    }
                    Label {
                        anchors.verticalCenter: parent.verticalCenter
                        text: controller.cancelLabel
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                        color: "white"
                    }
                }
                onClicked: controller.cancelConnect()
            }
        }
    }

    // Never takes taps.
    Rectangle {
        id: badge
        objectName: "connectedBadge"
        readonly property bool shown: controller.showConnected
        anchors.horizontalCenter: parent.horizontalCenter
        y: circle.y + circle.height - height / 2 - 6
        width: badgeRow.implicitWidth + 20
        height: 26
        radius: height / 2
        color: "#2E7D32"
        border.color: "white"
        border.width: 1.5
        opacity: 0
        scale: (shown ? 1 : 0.92) * root.contentScale
        visible: opacity > 0
        // The fade in starts one frame of a 60 Hz screen into its 220 ms: the frame drawn at its
        // start would otherwise show the badge at opacity 0, that is not at all. The fade out
        // runs from where the badge is.
        states: State {
            name: "shown"
            when: badge.shown
            PropertyChanges {
                target: badge
                opacity: 1
            }
        }
        transitions: [
            Transition {
                to: "shown"
                enabled: !root.frozen
                NumberAnimation {
                    property: "opacity"
                    from: 1000 / 60 / 220
                    duration: 220
                }
            },
            Transition {
                from: "shown"
                enabled: !root.frozen
                NumberAnimation {
                    property: "opacity"
                    duration: 220
                }
            }
        ]
        Behavior on scale {
            enabled: !root.frozen
            NumberAnimation { duration: 240; easing.type: Easing.OutBack; easing.overshoot: 1.6 }
        }
        Row {
            id: badgeRow
            anchors.centerIn: parent
            spacing: 4
            Label {
                anchors.verticalCenter: parent.verticalCenter
                text: "\uF12C"
                font.family: root.iconFont
                font.pixelSize: 14
                color: "white"
            }
            Label {
                anchors.verticalCenter: parent.verticalCenter
                text: controller.badgeLabel
                font.pixelSize: 12
                font.weight: Font.DemiBold
                color: "white"
            }
        }
    }
}
