// A small busy spinner in the given colour; `frozen` holds it still at its starting phase (for
// screenshots).
import QtQuick

Item {
    id: spinner

    property color color: appTheme.theme.primary
    property bool frozen: false

    implicitWidth: 20
    implicitHeight: 20

    Canvas {
        id: arc
        anchors.fill: parent
        onPaint: {
            const context = getContext("2d")
            context.reset()
            context.lineWidth = 2.5
            context.lineCap = "round"
            context.strokeStyle = spinner.color
            context.beginPath()
            context.arc(width / 2, height / 2, Math.min(width, height) / 2 - 2, 0, 1.5 * Math.PI)
            context.stroke()
        }
        Connections {
            target: spinner
            function onColorChanged() { arc.requestPaint() }
        }
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 900
            loops: Animation.Infinite
            running: spinner.visible && !spinner.frozen
        }
    }
}
