// The home's main column, top to bottom: connection time, power button, server card, traffic
// cards and the Get Key / My Subscription button, centred in a vertically scrolling area at
// most 1600 wide and at least as tall as what is visible. Compact below a height of 700
// (smaller gaps and margins), narrower side margins below a width of 420, the scroll bar's thumb
// kept visible from a width of 700.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

Flickable {
    id: area
    objectName: "homeContent"

    property var user
    readonly property bool compact: height < 700
    readonly property int gap: compact ? 6 : 12
    readonly property int endMargin: compact ? 8 : 20
    readonly property int sideMargin: width < 420 ? 12 : 24

    contentWidth: width
    contentHeight: Math.max(height, column.implicitHeight + 2 * endMargin)
    boundsBehavior: Flickable.StopAtBounds
    clip: true
    // A drag puts the keyboard away.
    onMovementStarted: Qt.inputMethod.hide()

    ScrollBar.vertical: ScrollBar {
        objectName: "homeScrollBar"
        policy: area.width >= 700 ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
    }

    ColumnLayout {
        id: column
        objectName: "homeColumn"
        width: Math.min(1600, area.width - 2 * area.sideMargin)
        x: (area.width - width) / 2
        y: Math.max(area.endMargin, (area.contentHeight - implicitHeight) / 2)
        spacing: area.gap

        ConnectionTimeWidget {
            objectName: "connectionTimeWidget"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: column.width
            user: area.user
            compact: area.compact
        }
        PowerButtonWidget {
            id: powerButton
            objectName: "powerButtonWidget"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: powerButton.ringOverflow
            Layout.bottomMargin: powerButton.ringOverflow
            Layout.maximumWidth: column.width
            user: area.user
            compact: area.compact
        }
        ServerSelectorWidget {
            objectName: "serverSelectorWidget"
            Layout.alignment: Qt.AlignHCenter
            // As wide as the traffic cards and the button below it.
            Layout.fillWidth: true
            Layout.maximumWidth: column.width
            user: area.user
            compact: area.compact
        }
        SpeedInfoWidget {
            objectName: "speedInfoWidget"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: column.width
            user: area.user
            compact: area.compact
        }
        PremiumButtonWidget {
            objectName: "premiumButtonWidget"
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: column.width
            user: area.user
            compact: area.compact
        }
    }
}
