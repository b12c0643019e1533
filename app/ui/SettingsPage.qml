// Placeholder for the settings page; replaced by the real one.
import QtQuick
import QtQuick.Controls.Material

Page {
    objectName: "settingsPage"

    background: Rectangle {
        color: appTheme.theme.background
    }

    Label {
        anchors.centerIn: parent
        text: "SettingsPage"
        color: appTheme.theme.onBackground
    }
}
