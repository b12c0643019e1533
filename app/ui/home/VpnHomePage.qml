// The home screen: the app bar in every state; the loading card while the start-up runs, the
// error view when it failed, else the main column; the drawer; the access-code dialog when the
// controller asks for it. Its controller is its own and goes with it; the start-up runs once,
// after the screen's first frame.
import QtQuick
import QtQuick.Controls.Material
import Tovi.App

Page {
    id: home
    objectName: "homePage"

    readonly property HomeController controller: homeScreens.create(home)
    readonly property bool rightToLeft: themeController.locale === "ar"
                                        || themeController.locale === "fa"
    // Only while this screen is the one shown; a pushed page covers it and its drawer.
    readonly property bool shown: navigation.depth === 1
    property bool started: false

    background: Rectangle {
        color: appTheme.theme.background
    }

    header: HomeAppBar {
        controller: home.controller
        onMenuRequested: drawer.open()
    }

    // Once the window draws this screen (the frame is handed over on the GUI thread; a frame
    // swap may be signalled on the render thread).
    Connections {
        target: home.Window.window
        enabled: !home.started
        function onAfterAnimating() {
            home.started = true;
            Qt.callLater(home.controller.start);
        }
    }

    Loader {
        id: body
        objectName: "homeBody"
        anchors.fill: parent
        sourceComponent: home.controller.view === HomeController.Loading ? loading
                       : home.controller.view === HomeController.Error ? failed : content
    }

    Component {
        id: loading
        HomeLoadingView {}
    }

    Component {
        id: failed
        HomeLoadErrorView {
            title: home.controller.errorTitle
            message: home.controller.loadError
            retryLabel: home.controller.retryLabel
            onRetry: home.controller.retry()
        }
    }

    Component {
        id: content
        HomeContent {
            user: home.controller.user
        }
    }

    HomeDrawer {
        id: drawer
        controller: home.controller
        rightToLeft: home.rightToLeft
        interactive: home.shown
        // Stays open beneath a page pushed from it: hidden while covered, back with the home.
        property bool reopen: false
        // Open or still sliding in (`opened` turns true only once the slide ends); not closing.
        property bool showing: false
        onAboutToShow: showing = true
        onAboutToHide: showing = false
        Connections {
            target: home
            function onShownChanged() {
                if (!home.shown && drawer.showing) {
                    drawer.reopen = true;
                    drawer.close();
                } else if (home.shown && drawer.reopen) {
                    drawer.reopen = false;
                    drawer.open();
                }
            }
        }
    }

    CodeLoginDialog {
        id: codeDialog
        onFinished: loggedIn => home.controller.codePromptFinished(loggedIn)
    }

    Connections {
        target: home.controller
        function onCodePromptRequested() {
            codeDialog.open();
        }
        function onDrawerCloseRequested() {
            drawer.close();
        }
    }
}
