// The home screen; for now the product's name on the theme's background.
import QtQuick
import QtQuick.Controls.Material

Item {
    objectName: "homePage"

    Label {
        anchors.centerIn: parent
        text: "tovi-connect"
        color: appTheme.theme.onBackground
        font.pixelSize: 28
    }
}
