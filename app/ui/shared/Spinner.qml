// The busy spinner of every screen: a turning arc in the given colour (the primary one unless
// set), sized by its user. `frozen` holds it still at its starting phase (for screenshots).
import QtQuick
import QtQuick.Shapes

Item {
    id: spinner

    property bool frozen: false
    property color color: appTheme.theme.primary
    property real lineWidth: 2.5

    implicitWidth: 20
    implicitHeight: 20
    onFrozenChanged: if (frozen) arc.rotation = 0

    Shape {
        id: arc
        anchors.fill: parent
        layer.enabled: true
        layer.samples: 4

        ShapePath {
            strokeColor: spinner.color
            strokeWidth: spinner.lineWidth
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap

            PathAngleArc {
                centerX: spinner.width / 2
                centerY: spinner.height / 2
                radiusX: spinner.width / 2 - spinner.lineWidth
                radiusY: spinner.height / 2 - spinner.lineWidth
                startAngle: -90
                sweepAngle: 270
            }
        }

        RotationAnimation on rotation {
            running: spinner.visible && !spinner.frozen
            from: 0
            to: 360
            duration: 1000
            loops: Animation.Infinite
        }
    }
}
