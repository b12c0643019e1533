// The application object: the theme controller's theme and language over the whole window, the
// screens' stack with the home at the bottom, and the snack bars at the bottom of the window.
// Arabic and Persian lay the window out from right to left.
import QtQuick
import QtQuick.Controls.Material

Item {
    id: app

    // The same text in every language.
    readonly property string title: "tovi-connect"
    // The languages the application offers, in this order.
    readonly property var supportedLocales: ["en", "ar", "ru", "fa"]
    readonly property string locale: themeController.locale
    readonly property bool rightToLeft: locale === "ar" || locale === "fa"

    LayoutMirroring.enabled: rightToLeft
    LayoutMirroring.childrenInherit: true

    Material.theme: appTheme.dark ? Material.Dark : Material.Light
    Material.primary: appTheme.theme.primary
    Material.accent: appTheme.theme.primary
    Material.background: appTheme.theme.background
    Material.foreground: appTheme.theme.onBackground

    RootDecider {
        anchors.fill: parent
    }

    SnackBarHost {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        z: 10
    }
}
