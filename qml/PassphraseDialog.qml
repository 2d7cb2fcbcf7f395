import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane.Screens

// The question for a key file's passphrase, over whatever screen is shown.
// Opens with each question the prompt has; the typed text goes straight to
// the prompt and leaves the field at once.
QuestionDialog {
    id: dialog

    required property PassphrasePrompt prompt
    // The question on screen; 0 while none is.
    property int shown: 0
    property bool obscure: true
    // The window is going: nothing opens any more.
    property bool leaving: false

    objectName: "passphraseDialog"
    title: "Frase de contraseña"
    text: dialog.prompt.message
    message.objectName: "passphraseMessage"
    // A stray click beside it must not throw the question away.
    closePolicy: Popup.CloseOnEscape
    noButton.objectName: "passphraseCancelButton"
    noButton.text: "Cancelar"
    yesButton.objectName: "passphraseAcceptButton"
    yesButton.text: "Aceptar"
    initialFocus: passphraseField.input

    // Opens for the prompt's question unless one is still on screen: that
    // one's closing brings the next.
    function follow() {
        if (dialog.leaving)
            return
        if (dialog.prompt.question !== 0 && !dialog.visible) {
            dialog.shown = dialog.prompt.question
            dialog.obscure = true
            passphraseField.text = ""
            rememberBox.checked = false
            dialog.open()
            passphraseField.input.forceActiveFocus()
        } else if (dialog.prompt.question !== dialog.shown && dialog.visible) {
            dialog.close()
        }
    }

    onAccepted: {
        const passphrase = passphraseField.text
        passphraseField.text = ""
        dialog.prompt.answer(dialog.shown, passphrase, rememberBox.checked)
    }
    // Any way out but Aceptar is a cancel. Decided once the closing call is
    // over: a dialog closes before it says it was accepted.
    onClosed: Qt.callLater(dialog.leave)
    function leave() {
        if (dialog.leaving || dialog.visible)
            return
        passphraseField.text = ""
        dialog.prompt.cancel(dialog.shown)
        dialog.shown = 0
        dialog.follow()
    }

    Connections {
        target: dialog.prompt
        function onQuestionChanged() { dialog.follow() }
    }
    Component.onCompleted: dialog.follow()
    // No one is left to answer what is asked.
    Component.onDestruction: {
        dialog.leaving = true
        dialog.prompt.giveUp()
    }

    Label {
        objectName: "passphraseKeyPath"
        Layout.fillWidth: true
        text: dialog.prompt.keyPath
        textFormat: Text.PlainText
        wrapMode: Text.WrapAnywhere
        color: Theme.hintText
        font.pixelSize: Theme.smallPx
    }

    FormField {
        id: passphraseField
        objectName: "passphraseField"
        label: "Frase de contraseña"
        echoMode: dialog.obscure ? TextInput.Password : TextInput.Normal
        inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
        onAccepted: dialog.accept()

        ToolButton {
            id: passphraseEye
            objectName: "passphraseEyeButton"
            implicitWidth: Theme.iconButtonSize
            implicitHeight: Theme.iconButtonSize
            // Reached by Tab; a click leaves the focus in the field.
            focusPolicy: Qt.TabFocus
            Accessible.name: dialog.obscure ? "Mostrar frase de contraseña" : "Ocultar frase de contraseña"
            onClicked: dialog.obscure = !dialog.obscure
            Keys.onReturnPressed: dialog.accept()
            Keys.onEnterPressed: dialog.accept()
            contentItem: EyeIcon {
                struck: !dialog.obscure
                color: Theme.secondaryText
            }
            FocusFrame {
                around: passphraseEye
                gap: Theme.iconFocusGap
            }
        }
    }

    CheckBox {
        id: rememberBox
        objectName: "rememberPassphrase"
        // Not while the profile is in the file: it would keep nothing.
        visible: dialog.prompt.canRemember
        text: "Recordar en el llavero"
        Accessible.name: rememberBox.text
        Keys.onReturnPressed: dialog.accept()
        Keys.onEnterPressed: dialog.accept()
        FocusFrame {}

        // Drawn, as the other icons: the style's check mark image stays in
        // Qt Quick's image cache past the end of the program.
        indicator: Rectangle {
            implicitWidth: Theme.checkBoxSize
            implicitHeight: Theme.checkBoxSize
            x: rememberBox.leftPadding
            y: rememberBox.topPadding + (rememberBox.availableHeight - height) / 2
            radius: Theme.checkBoxRadius
            color: rememberBox.checked ? rememberBox.Material.accentColor : "transparent"
            border.width: rememberBox.checked ? 0 : Theme.focusLineWidth
            border.color: Theme.secondaryText

            Canvas {
                id: checkMark
                anchors.fill: parent
                visible: rememberBox.checked
                onPaint: {
                    const ctx = getContext("2d")
                    ctx.reset()
                    const w = width, h = height
                    ctx.strokeStyle = Theme.background
                    ctx.lineWidth = Math.max(2, w / 8)
                    ctx.lineCap = "round"
                    ctx.lineJoin = "round"
                    ctx.beginPath()
                    ctx.moveTo(w * 0.22, h * 0.52)
                    ctx.lineTo(w * 0.42, h * 0.72)
                    ctx.lineTo(w * 0.78, h * 0.3)
                    ctx.stroke()
                }
            }
        }
    }
}
