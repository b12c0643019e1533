// The plain page shown in place of a screen that fails to build.
import QtQuick

Rectangle {
    objectName: "fallbackPage"

    readonly property string message: "Something went wrong. Please wait and try again."

    color: appTheme.theme.background

    Text {
        anchors.centerIn: parent
        width: parent.width - 48
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: parent.message
        color: appTheme.theme.onBackground
        font.pixelSize: 16
    }
}
