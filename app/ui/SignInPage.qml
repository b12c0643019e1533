// Placeholder for the sign-in page; replaced by the real one.
import QtQuick
import QtQuick.Controls.Material

Page {
    objectName: "signInPage"

    background: Rectangle {
        color: appTheme.theme.background
    }

    Label {
        anchors.centerIn: parent
        text: "SignInPage"
        color: appTheme.theme.onBackground
    }
}
