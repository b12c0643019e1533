// The home's popups: the drawer and the access-code dialog. Neither is on view in the home's
// first frame, so the home makes them (and loads their QML) once it is drawn, before its start-up
// runs: the start-up's end may ask for the dialog.
import QtQuick
import Tovi.App

Item {
    id: popups

    required property HomeController controller
    required property bool rightToLeft
    // Only while the home is the screen shown; a pushed page covers it and its drawer.
    required property bool shown

    function openDrawer() {
        drawer.open();
    }

    HomeDrawer {
        id: drawer
        controller: popups.controller
        rightToLeft: popups.rightToLeft
        interactive: popups.shown
        // Stays open beneath a page pushed from it: hidden while covered, back with the home.
        property bool reopen: false
        // Open or still sliding in (`opened` turns true only once the slide ends); not closing.
        property bool showing: false
        onAboutToShow: showing = true
        onAboutToHide: showing = false
    }

    onShownChanged: {
        if (!popups.shown && drawer.showing) {
            drawer.reopen = true;
            drawer.close();
        } else if (popups.shown && drawer.reopen) {
            drawer.reopen = false;
            drawer.open();
        }
    }

    CodeLoginDialog {
        id: codeDialog
        onFinished: loggedIn => popups.controller.codePromptFinished(loggedIn)
    }

    Connections {
        target: popups.controller
        function onCodePromptRequested() {
            codeDialog.open();
        }
        function onDrawerCloseRequested() {
            drawer.close();
        }
    }
}
