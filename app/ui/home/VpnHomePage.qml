// The home screen: the app bar in every state; the loading card while the start-up runs, the
// error view when it failed, else the main column; the drawer; the access-code dialog when the
// controller asks for it. Its controller is its own and goes with it; the start-up runs once,
// after the screen's first frame. What that frame does not show is made after it: the popups, and
// the main column's QML, loaded when the column is first shown.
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
        onMenuRequested: if (popups.item) (popups.item as HomePopups).openDrawer()
    }

    // Once the window draws this screen (the frame is handed over on the GUI thread; a frame
    // swap may be signalled on the render thread).
    Connections {
        target: home.Window.window
        enabled: !home.started
        function onAfterAnimating() {
            home.started = true;
            Qt.callLater(home.begin);
        }
    }

    // The popups first, then the start-up, whose end may open the access-code dialog.
    function begin() {
        popups.setSource("HomePopups.qml", {
                             "controller": home.controller,
                             "rightToLeft": Qt.binding(() => home.rightToLeft),
                             "shown": Qt.binding(() => home.shown)
                         });
        home.controller.start();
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
        Loader {
            id: column
            Component.onCompleted: column.setSource("HomeContent.qml", {
                                                        "user": Qt.binding(() => home.controller.user)
                                                    })
        }
    }

    // The drawer and the access-code dialog (HomePopups.qml), made by begin().
    Loader {
        id: popups
        objectName: "homePopups"
        anchors.fill: parent
    }
}
