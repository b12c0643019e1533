// This device's download and upload cards, side by side at equal width, download first in the
// reading order (so on the right in right-to-left). The controller gives each card's texts and
// accent; the pair is compact when it has less than 340 of width.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tovi.App

Item {
    id: widget
    objectName: "speedInfoWidget"

    // The home's signed-in account (unused here).
    property var user
    // The home column's compact class (unused here: the cards follow their own width).
    property bool compact: false

    readonly property alias controller: controller
    readonly property bool cardsCompact: controller.compact
    readonly property real gap: cardsCompact ? 8 : 12

    implicitWidth: 360
    implicitHeight: cardsCompact ? 86 : 108
    // The column's whole width in a layout.
    Layout.fillWidth: true

    SpeedInfoController {
        id: controller
        usage: deviceUsageProvider
        theme: themeController
        availableWidth: widget.width
    }

    component TrafficCard: Rectangle {
        id: card

        property var traffic: ({})
        readonly property bool small: widget.cardsCompact
        readonly property real padding: small ? 10 : 14
        readonly property real badgeSize: small ? 26 : 32

        radius: small ? 14 : 18
        color: controller.cardColor
        border.color: Qt.rgba(card.traffic.accent.r, card.traffic.accent.g, card.traffic.accent.b, 0.18)
        border.width: 1
        clip: true

        // The faint copy of the icon, cut off by the card's lower corner.
        Text {
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.rightMargin: -card.height * 0.12
            anchors.bottomMargin: -card.height * 0.28
            text: card.traffic.icon
            font.family: "Material Design Icons"
            font.pixelSize: card.height * 0.95
            color: card.traffic.accent
            opacity: 0.08
        }

        Rectangle {
            id: badge
            objectName: "badge"
            anchors.left: parent.left
            anchors.top: parent.top
            anchors.margins: card.padding
            width: card.badgeSize
            height: card.badgeSize
            radius: card.small ? 7 : 9
            gradient: Gradient {
                GradientStop { position: 0.0; color: Qt.lighter(card.traffic.accent, 1.25) }
                GradientStop { position: 1.0; color: card.traffic.accent }
            }

            Text {
                anchors.centerIn: parent
                text: card.traffic.icon
                font.family: "Material Design Icons"
                font.pixelSize: card.badgeSize * 0.62
                color: "white"
            }
            HoverHandler { id: hover }
            ToolTip.visible: hover.hovered
            ToolTip.text: card.traffic.label
        }

        Label {
            objectName: "speedText"
            anchors.left: badge.right
            anchors.leftMargin: card.small ? 6 : 8
            anchors.right: parent.right
            anchors.rightMargin: card.padding
            anchors.verticalCenter: badge.verticalCenter
            // Beside the badge: mirrored with the card.
            horizontalAlignment: Text.AlignLeft
            text: card.traffic.speedText
            elide: Text.ElideRight
            maximumLineCount: 1
            color: appTheme.theme.onSurfaceVariant
            font.pixelSize: card.small ? 11 : 13
            font.weight: Font.Medium
        }

        Label {
            objectName: "totalText"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: card.padding
            horizontalAlignment: Text.AlignLeft
            text: card.traffic.totalText
            elide: Text.ElideRight
            maximumLineCount: 1
            color: appTheme.theme.onSurface
            font.pixelSize: card.small ? 17 : 22
            font.bold: true
        }
    }

    Row {
        anchors.fill: parent
        spacing: widget.gap

        TrafficCard {
            objectName: "downloadCard"
            traffic: controller.download
            width: (parent.width - parent.spacing) / 2
            height: parent.height
        }
        TrafficCard {
            objectName: "uploadCard"
            traffic: controller.upload
            width: (parent.width - parent.spacing) / 2
            height: parent.height
        }
    }
}
