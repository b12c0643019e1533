// The account page: a transparent title bar with the back arrow, then one list of cards that a
// pull past its top refreshes. Everything shown comes from the controller, in the language shown.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Tovi.App

Item {
    id: page
    objectName: "accountPage"

    // Holds every spinner and progress bar still (screenshots).
    property bool animationsFrozen: false
    readonly property alias controller: controller
    readonly property alias list: list
    readonly property var t: themeController.texts
    readonly property var colors: appTheme.theme
    // A release pulled this far past the top refreshes the page.
    readonly property real pullDistance: 64
    readonly property real pulled: Math.max(0, list.originY - list.contentY)

    // Named apart: inside the controller these names are its own properties.
    readonly property SnackBarService shownSnackBars: snackBars
    readonly property NavigationModel shownNavigation: navigation

    function tint(color, alpha) {
        return Qt.rgba(color.r, color.g, color.b, alpha)
    }

    // The page's action buttons: one height and baseline, filled (the theme's primary with its
    // own text colour, readable in both themes) or outlined.
    component ActionButton: Button {
        id: action
        property bool filled: true
        property string glyph
        implicitHeight: 44
        topInset: 0
        bottomInset: 0
        leftPadding: 16
        rightPadding: 16
        font.capitalization: Font.MixedCase
        font.pixelSize: 14
        font.weight: Font.Medium
        background: Rectangle {
            radius: 10
            color: action.filled ? (action.enabled ? page.colors.primary
                                                   : page.tint(page.colors.onSurface, 0.12))
                                 : "transparent"
            border.width: action.filled ? 0 : 1
            border.color: action.enabled ? page.colors.outline
                                         : page.tint(page.colors.onSurface, 0.12)
            Rectangle {
                anchors.fill: parent
                radius: parent.radius
                color: action.filled ? page.colors.onPrimary : page.colors.primary
                opacity: action.down ? 0.16 : action.hovered ? 0.08 : 0
            }
        }
        contentItem: Item {
            implicitWidth: actionRow.implicitWidth
            implicitHeight: actionRow.implicitHeight
            Row {
                id: actionRow
                anchors.centerIn: parent
                spacing: 8
                readonly property color ink: !action.enabled
                                             ? page.tint(page.colors.onSurface, 0.45)
                                             : action.filled ? page.colors.onPrimary
                                                             : page.colors.primary
                Label {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: action.glyph !== ""
                    text: action.glyph
                    font.family: "Material Design Icons"
                    font.pixelSize: 18
                    color: actionRow.ink
                }
                Label {
                    objectName: "actionLabel"
                    anchors.verticalCenter: parent.verticalCenter
                    text: action.text
                    font: action.font
                    color: actionRow.ink
                }
            }
        }
    }

    AccountPageController {
        id: controller
        auth: authProvider
        api: apiProvider
        userUsage: userUsageProvider
        deviceUsage: deviceUsageProvider
        history: subscriptionHistoryProvider
        vpn: vpnProvider
        theme: themeController
        snackBars: page.shownSnackBars
        navigation: page.shownNavigation
    }

    // The first load runs after the page's first frame.
    Connections {
        id: firstFrame
        target: page.Window.window
        function onFrameSwapped() {
            firstFrame.enabled = false
            controller.start()
        }
    }
    Component.onCompleted: if (!page.Window.window) Qt.callLater(controller.start)

    Rectangle {
        anchors.fill: parent
        color: page.colors.background
    }

    BackTitleBar {
        id: titleBar
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        transparent: true
        title: page.t["account"]
        onBackClicked: controller.goBack()
    }

    Flickable {
        id: list
        objectName: "accountList"
        anchors.top: titleBar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        clip: true
        contentWidth: width
        contentHeight: cards.implicitHeight + 32
        boundsBehavior: Flickable.DragOverBounds
        onDragEnded: if (page.pulled >= page.pullDistance && !controller.refreshing) controller.refresh()

        ScrollIndicator.vertical: ScrollIndicator {}

        Column {
            id: cards
            x: 16
            y: 8
            width: list.width - 32
            spacing: 14

            // Header: avatar, name, e-mail and the chips.
            Rectangle {
                objectName: "accountHeader"
                width: parent.width
                implicitHeight: header.implicitHeight + 40
                radius: 20
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: page.colors.primary }
                    GradientStop { position: 1; color: Qt.darker(page.colors.primary, 1.35) }
                }

                RowLayout {
                    id: header
                    x: 20
                    y: 20
                    width: parent.width - 40
                    spacing: 16

                    Rectangle {
                        Layout.alignment: Qt.AlignTop
                        implicitWidth: 64
                        implicitHeight: 64
                        radius: 32
                        color: page.tint(page.colors.onPrimary, 0.2)

                        Label {
                            anchors.centerIn: parent
                            text: "\uF004"
                            font.family: "Material Design Icons"
                            font.pixelSize: 38
                            color: page.colors.onPrimary
                        }
                    }

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4

                        Label {
                            objectName: "accountName"
                            Layout.fillWidth: true
                            text: controller.headerName
                            color: page.colors.onPrimary
                            font.pixelSize: 21
                            font.bold: true
                            horizontalAlignment: Text.AlignLeft
                            elide: Text.ElideRight
                        }
                        Label {
                            Layout.fillWidth: true
                            text: controller.headerEmail
                            color: page.colors.onPrimary
                            font.pixelSize: 14
                            horizontalAlignment: Text.AlignLeft
                            elide: Text.ElideRight
                        }
                        Flow {
                            Layout.fillWidth: true
                            Layout.topMargin: 8
                            spacing: 8

                            Repeater {
                                model: controller.headerChips
                                delegate: Rectangle {
                                    id: chip
                                    required property var modelData
                                    width: chipText.implicitWidth + 24
                                    height: chipText.implicitHeight + 10
                                    radius: height / 2
                                    // A light veil only: the chip's text keeps 4.5:1 on the banner.
                                    color: chip.modelData.admin ? page.colors.secondary
                                                           : page.tint(page.colors.onPrimary, 0.12)

                                    Label {
                                        id: chipText
                                        anchors.centerIn: parent
                                        text: chip.modelData.text
                                        color: chip.modelData.admin ? page.colors.onSecondary
                                                               : page.colors.onPrimary
                                        font.pixelSize: 13
                                        font.weight: Font.Medium
                                    }
                                }
                            }
                        }
                    }
                }
            }

            AccountSectionCard {
                objectName: "profileCard"
                width: parent.width
                title: page.t["personalInformation"]
                icon: "\uF013"

                Label {
                    visible: !controller.hasUser
                    width: parent.width
                    text: page.t["noUserData"]
                    color: page.colors.onSurfaceVariant
                    horizontalAlignment: Text.AlignLeft
                    wrapMode: Text.Wrap
                }
                Repeater {
                    model: controller.profileRows
                    delegate: AccountInfoRow {
                        required property var modelData
                        label: modelData.label
                        value: modelData.value
                    }
                }
            }

            AccountSectionCard {
                objectName: "logsCard"
                visible: controller.isAdmin
                width: parent.width
                title: controller.logsTitle
                icon: "\uF483"

                Label {
                    width: parent.width
                    // English: its own base keeps the full stop at its end in a mirrored page.
                    text: Bidi.base(controller.logsHint)
                    color: page.colors.onSurfaceVariant
                    horizontalAlignment: Text.AlignLeft
                    wrapMode: Text.Wrap
                }
                Flow {
                    width: parent.width
                    spacing: 10

                    ActionButton {
                        objectName: "saveLogsButton"
                        enabled: !controller.isExportingLogs
                        glyph: "\uF193"
                        text: controller.saveLogsLabel
                        onClicked: controller.saveLogs()
                    }
                    ActionButton {
                        objectName: "shareLogsButton"
                        enabled: !controller.isExportingLogs
                        filled: false
                        glyph: "\uF497"
                        text: controller.shareLogsLabel
                        onClicked: controller.shareLogs()
                    }
                }
                ProgressBar {
                    objectName: "logsProgress"
                    visible: controller.isExportingLogs
                    width: parent.width
                    // Held still for a picture, the running bar stays where it stood.
                    indeterminate: !page.animationsFrozen
                    value: 0.35
                    // Material's track, the accent at a quarter, all but vanishes on a dark card.
                    background: Rectangle {
                        implicitHeight: 4
                        radius: 2
                        color: Qt.rgba(page.colors.primary.r, page.colors.primary.g,
                                       page.colors.primary.b, appTheme.dark ? 0.4 : 0.25)
                    }
                }
            }

            AccountSectionCard {
                objectName: "accountUsageCard"
                width: parent.width
                title: page.t["accountUsage"]
                icon: "\uF1B8"

                AccountUsageCardBody {
                    card: controller.accountUsageCard
                    frozen: page.animationsFrozen
                }
            }

            AccountSectionCard {
                objectName: "deviceUsageCard"
                width: parent.width
                title: page.t["currentDeviceUsage"]
                icon: "\uF322"

                AccountUsageCardBody {
                    card: controller.deviceUsageCard
                    frozen: page.animationsFrozen
                }
            }

            AccountSectionCard {
                objectName: "planCard"
                width: parent.width
                title: page.t["currentPlan"]
                icon: "\uF1A5"

                Repeater {
                    model: controller.planRows
                    delegate: AccountInfoRow {
                        required property var modelData
                        label: modelData.label
                        value: modelData.value
                    }
                }
                ActionButton {
                    objectName: "upgradeButton"
                    width: parent.width
                    enabled: !controller.isLoadingPlans
                    glyph: "\uF05F"
                    text: controller.upgradeLabel
                    onClicked: controller.upgradePlan()
                }
                Label {
                    visible: controller.plansError !== ""
                    width: parent.width
                    text: Bidi.base(controller.plansError)
                    color: page.colors.error
                    horizontalAlignment: Text.AlignLeft
                    wrapMode: Text.Wrap
                }
            }

            AccountSectionCard {
                objectName: "datesCard"
                width: parent.width
                title: page.t["subscriptionDates"]
                icon: "\uF0ED"

                Label {
                    visible: !controller.hasUser
                    width: parent.width
                    text: page.t["noSubscriptionData"]
                    color: page.colors.onSurfaceVariant
                    horizontalAlignment: Text.AlignLeft
                    wrapMode: Text.Wrap
                }
                Repeater {
                    model: controller.dateRows
                    delegate: AccountInfoRow {
                        required property var modelData
                        label: modelData.label
                        value: modelData.value
                    }
                }
            }

            AccountSectionCard {
                objectName: "historyCard"
                width: parent.width
                title: page.t["subscriptionHistory"]
                icon: "\uF2DA"

                Item {
                    visible: controller.historyCard.state === "loading"
                    width: parent.width
                    height: 56

                    Spinner {
                        implicitWidth: 36
                        implicitHeight: 36
                        lineWidth: 3.5
                        anchors.centerIn: parent
                        frozen: page.animationsFrozen
                    }
                }
                Label {
                    visible: controller.historyCard.state === "error"
                             || controller.historyCard.state === "empty"
                    width: parent.width
                    text: controller.historyCard.text
                    color: controller.historyCard.state === "error" ? page.colors.error
                                                                     : page.colors.onSurfaceVariant
                    horizontalAlignment: Text.AlignLeft
                    wrapMode: Text.Wrap
                }
                Repeater {
                    model: controller.historyCard.entries
                    delegate: Rectangle {
                        id: historyEntry
                        required property var modelData
                        width: parent.width
                        implicitHeight: entry.implicitHeight + 24
                        radius: 12
                        color: page.tint(page.colors.primary, 0.04)
                        border.color: page.tint(page.colors.outline, 0.45)

                        Column {
                            id: entry
                            x: 12
                            y: 12
                            width: parent.width - 24
                            spacing: 8

                            Label {
                                width: parent.width
                                text: historyEntry.modelData.title
                                font.bold: true
                                font.pixelSize: 15
                                color: page.colors.onSurface
                                horizontalAlignment: Text.AlignLeft
                                elide: Text.ElideRight
                            }
                            Repeater {
                                model: historyEntry.modelData.rows
                                delegate: AccountInfoRow {
                                    required property var modelData
                                    label: modelData.label
                                    value: modelData.value
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    // The pull's indicator, and the refresh's until its load has ended.
    Rectangle {
        objectName: "refreshIndicator"
        anchors.horizontalCenter: parent.horizontalCenter
        y: titleBar.height + (controller.refreshing ? 12 : Math.min(page.pulled, page.pullDistance) - height)
        visible: controller.refreshing || page.pulled > 0
        width: 44
        height: 44
        radius: 22
        color: page.colors.surface
        border.color: page.tint(page.colors.outline, 0.35)
        opacity: controller.refreshing ? 1 : Math.min(1, page.pulled / page.pullDistance)

        Spinner {
            implicitWidth: 36
            implicitHeight: 36
            lineWidth: 3.5
            anchors.centerIn: parent
            width: 26
            height: 26
            frozen: page.animationsFrozen || !controller.refreshing
            rotation: controller.refreshing ? 0 : 360 * Math.min(1, page.pulled / page.pullDistance)
        }
    }
}
