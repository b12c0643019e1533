// The home screen, shown directly: there is no sign-in gate in front of it.
import QtQuick

ScreenLoader {
    source: Qt.resolvedUrl("VpnHomePage.qml")
}
