// The application object: the theme controller's theme and language over the whole window, and
// the home.
import QtQuick
import QtQuick.Controls.Material

Item {
    id: app

    // The same text in every language.
    readonly property string title: "tovi-connect"
    // The languages the application offers, in this order.
    readonly property var supportedLocales: ["en", "ar", "ru", "fa"]
    readonly property string locale: themeController.locale

    Material.theme: appTheme.dark ? Material.Dark : Material.Light
    Material.primary: appTheme.theme.primary
    Material.accent: appTheme.theme.primary
    Material.background: appTheme.theme.background
    Material.foreground: appTheme.theme.onBackground

    RootDecider {
        anchors.fill: parent
    }
}
