// Placeholder for the Get Key / My Subscription button; replaced by the real one.
import QtQuick
import QtQuick.Controls.Material

Item {
    objectName: "premiumButtonWidget"

    // The home's signed-in account (a map, or undefined when signed out).
    property var user
    // The home column's compact class (its height is below 700).
    property bool compact: false

    implicitWidth: 320
    implicitHeight: compact ? 48 : 52

    Label {
        anchors.centerIn: parent
        text: "PremiumButtonWidget"
        color: appTheme.theme.onBackground
    }
}
