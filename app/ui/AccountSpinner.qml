// The account page's spinner: a turning arc in the primary colour. `frozen` holds it still (the
// screenshots' fixed phase).
import QtQuick
import QtQuick.Shapes

Item {
    id: spinner

    property bool frozen: false
    property color color: appTheme.theme.primary

    implicitWidth: 36
    implicitHeight: 36
    onFrozenChanged: if (frozen) arc.rotation = 0

    Shape {
        id: arc
        anchors.fill: parent
        layer.enabled: true
        layer.samples: 4

        ShapePath {
            strokeColor: spinner.color
            strokeWidth: 3.5
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap

            PathAngleArc {
                centerX: spinner.width / 2
                centerY: spinner.height / 2
                radiusX: spinner.width / 2 - 3
                radiusY: spinner.height / 2 - 3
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
