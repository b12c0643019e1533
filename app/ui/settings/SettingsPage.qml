// The settings screen: obtains the per-application page on demand and shows it in its place;
// a spinner while it is being obtained, and the failure when it cannot be.
import QtQuick
import QtQuick.Controls.Material
import Tovi.App

Page {
    id: page
    objectName: "settingsPage"

    // The per-application page.
    property url pageSource: Qt.resolvedUrl("SettingsWindowsPage.qml")
    // Holds the spinners still (for screenshots); handed to the page obtained.
    property bool animationsFrozen: false
    // Why the page could not be obtained; empty while there is no failure.
    property string loadError: ""
    property Item platformPage: null

    readonly property var texts: themeController.texts

    background: Rectangle {
        color: appTheme.theme.background
    }

    header: BackTitleBar {
        visible: page.platformPage === null
        height: visible ? implicitHeight : 0
        title: page.texts["settings"]
        onBackClicked: navigation.back()
    }

    Item {
        id: content
        anchors.fill: parent
    }

    Spinner {
        objectName: "settingsSpinner"
        anchors.centerIn: parent
        width: 36
        height: 36
        visible: page.platformPage === null && page.loadError === ""
        frozen: page.animationsFrozen
    }

    Label {
        objectName: "settingsLoadError"
        visible: page.loadError !== ""
        anchors.centerIn: parent
        width: parent.width - 48
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        // The failure is a value of any script: isolated from the translated text before it.
        text: Bidi.base(page.texts["openSettingsError"] + ":\n" + Bidi.isolate(page.loadError))
        color: appTheme.theme.onBackground
        font.pixelSize: 15
    }

    function obtained(component) {
        if (component.status === Component.Error) {
            page.loadError = component.errorString().trim()
            return
        }
        const made = component.createObject(content, {
            "width": Qt.binding(() => content.width),
            "height": Qt.binding(() => content.height),
            "animationsFrozen": Qt.binding(() => page.animationsFrozen)
        })
        if (made === null) {
            page.loadError = component.errorString().trim()
            return
        }
        page.platformPage = made
    }

    Component.onCompleted: {
        const component = Qt.createComponent(page.pageSource, Component.Asynchronous)
        if (component.status === Component.Loading) {
            component.statusChanged.connect(() => {
                if (component.status !== Component.Loading) page.obtained(component)
            })
        } else {
            page.obtained(component)
        }
    }
}
