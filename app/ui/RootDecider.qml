// The screens' stack, following the navigation model: the home screen at the bottom, shown
// directly (there is no sign-in gate in front of it), the other screens pushed on top of it.
// Each screen that fails to build shows the fallback page in its place.
import QtQuick
import QtQuick.Controls.Material
import Tovi.App

StackView {
    id: stack
    objectName: "screenStack"

    // Each route's page.
    readonly property var pages: ({
            "/": "VpnHomePage.qml",
            "settings": "SettingsPage.qml",
            "account": "AccountPage.qml",
            "signIn": "SignInPage.qml"
        })

    function pageOf(name) {
        return {
            "source": Qt.resolvedUrl(pages[name] !== undefined ? pages[name] : pages["/"])
        };
    }

    Component.onCompleted: push(screen, pageOf(navigation.current), StackView.Immediate)

    Component {
        id: screen
        ScreenLoader {}
    }

    Connections {
        target: navigation
        function onChanged(change, name, key) {
            switch (change) {
            case NavigationModel.Pushed:
                stack.push(screen, stack.pageOf(name));
                break;
            case NavigationModel.Replaced:
                stack.replace(screen, stack.pageOf(name));
                break;
            case NavigationModel.Popped:
                stack.pop(stack.get(navigation.depth - 1));
                break;
            case NavigationModel.Reset:
                stack.replace(stack.get(0), screen, stack.pageOf(name));
                break;
            }
        }
    }
}
