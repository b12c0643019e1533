// Placeholder for the account page; replaced by the real one.
import QtQuick
import QtQuick.Controls.Material

Page {
    objectName: "accountPage"

    background: Rectangle {
        color: appTheme.theme.background
    }

    Label {
        anchors.centerIn: parent
        text: "AccountPage"
        color: appTheme.theme.onBackground
    }
}
