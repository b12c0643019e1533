// Placeholder for the access-code dialog; replaced by the real one. Modal: a click outside it
// does not close it; it ends by emitting finished(loggedIn).
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

Dialog {
    id: dialog
    objectName: "codeLoginDialog"

    signal finished(bool loggedIn)

    modal: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: Overlay.overlay
    title: "CodeLoginDialog"

    footer: DialogButtonBox {
        Button {
            text: themeController.texts["close"]
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
    }

    onRejected: dialog.finished(false)
}
