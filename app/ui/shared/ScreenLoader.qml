// One screen, or the fallback page in its place when the screen fails to build.
import QtQuick

Item {
    id: loader

    property url source
    readonly property alias item: screen.item
    readonly property bool failed: screen.status === Loader.Error

    Loader {
        id: screen
        anchors.fill: parent
        source: loader.source
    }

    Loader {
        anchors.fill: parent
        active: loader.failed
        sourceComponent: Component {
            FallbackPage {}
        }
    }
}
