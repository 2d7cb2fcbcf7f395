import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Corvane.Screens

// The application window: title, theme, the root view, the question before
// closing during a batch, which goes with the batch (should it end first, the
// window closes as asked), and the one for a key's passphrase.
ApplicationWindow {
    id: window

    // Set by whoever loads the window, before it is created.
    required property RootSwitch rootSwitch

    // The server once a profile is loaded: "Corvane — ana@vps.ejemplo.net".
    title: window.rootSwitch.windowTitle
    width: Theme.windowWidth
    height: Theme.windowHeight
    minimumWidth: Theme.windowMinWidth
    minimumHeight: Theme.windowMinHeight
    visible: true
    color: Theme.background

    Material.theme: Material.Dark
    Material.primary: Theme.accent
    Material.accent: Theme.accent
    Material.background: Theme.background
    Material.foreground: Theme.text
    // Labels show exactly as written ("Guardando…", "Tocá para elegir archivos").
    font.capitalization: Font.MixedCase

    // Set once the root lets the window go.
    property bool closeAllowed: false

    onClosing: (close) => {
        if (window.closeAllowed)
            return
        // While a confirmed close waits for its batch, closing again waits too.
        if (window.rootSwitch.closing || window.rootSwitch.closeNeedsQuestion()) {
            close.accepted = false
            if (!window.rootSwitch.closing) {
                window.rootSwitch.askClose()
                closeQuestion.open()
            }
        }
    }

    Connections {
        target: window.rootSwitch
        function onCloseAllowed() {
            closeQuestion.close()
            window.closeAllowed = true
            window.close()
        }
    }

    Root {
        anchors.fill: parent
        rootSwitch: window.rootSwitch
    }

    QuestionDialog {
        id: closeQuestion
        objectName: "closeQuestion"
        widthLimit: Theme.closeQuestionWidth
        text: "Hay una subida en curso. ¿Cancelarla y salir?"
        noButton.objectName: "closeNoButton"
        noButton.text: "No"
        yesButton.objectName: "closeYesButton"
        yesButton.text: "Sí"
        onAccepted: window.rootSwitch.cancelAndClose()
        // "No", Esc, a click outside: the window stays whatever the batch does.
        onAboutToHide: window.rootSwitch.keepOpen()
    }

    // Over whatever screen is shown, as long as the window is.
    Loader {
        active: window.rootSwitch.passphrasePrompt !== null
        sourceComponent: PassphraseDialog {
            prompt: window.rootSwitch.passphrasePrompt
        }
    }
}
