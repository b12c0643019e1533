// The start-up's error view: a cloud-off icon, the title, the message (three lines at most) and
// "Try again". Its texts are the same in every language.
import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

Item {
    id: view
    objectName: "loadErrorView"

    property string title
    property string message
    property string retryLabel

    signal retry

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(420, view.width - 48)
        spacing: 12

        Label {
            Layout.alignment: Qt.AlignHCenter
            text: String.fromCodePoint(0xF164) // cloud-off
            font.family: "Material Design Icons"
            font.pixelSize: 64
            color: appTheme.theme.error
        }

        Label {
            objectName: "loadErrorTitle"
            Layout.fillWidth: true
            text: view.title
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: 20
            font.weight: Font.DemiBold
            color: appTheme.theme.onBackground
        }

        Label {
            objectName: "loadErrorMessage"
            Layout.fillWidth: true
            text: view.message
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            maximumLineCount: 3
            elide: Text.ElideRight
            font.pixelSize: 14
            color: appTheme.theme.onSurfaceVariant
        }

        Button {
            objectName: "retryButton"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            highlighted: true
            contentItem: Row {
                spacing: 8
                Label {
                    anchors.verticalCenter: parent.verticalCenter
                    text: String.fromCodePoint(0xF450) // refresh
                    font.family: "Material Design Icons"
                    font.pixelSize: 18
                    color: appTheme.theme.onPrimary
                }
                Label {
                    anchors.verticalCenter: parent.verticalCenter
                    text: view.retryLabel
                    font.pixelSize: 14
                    font.weight: Font.Medium
                    color: appTheme.theme.onPrimary
                }
            }
            onClicked: view.retry()
        }
    }
}
