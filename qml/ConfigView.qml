import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane.Screens

// The server settings screen; its rules live in the ConfigScreen it shows.
// With a saved profile, "Volver" and Esc leave it as stored, asking first
// when something was changed.
Page {
    id: page

    required property ConfigScreen screen

    focus: true
    background: Rectangle { color: Theme.background }
    header: TitleBar {
        title: "CONFIGURAR VPS"

        Button {
            objectName: "backButton"
            visible: page.screen.canGoBack
            enabled: !page.screen.saving
            flat: true
            text: "Volver"
            Accessible.name: "Volver sin guardar"
            onClicked: page.leave()
            FocusFrame {}
        }
    }

    function leave() {
        if (!page.screen.canGoBack || page.screen.saving)
            return
        if (page.screen.hasChanges())
            discardQuestion.open()
        else
            page.screen.goBack()
    }

    Shortcut {
        sequence: "Esc"
        enabled: page.screen.canGoBack && !page.screen.saving
        onActivated: page.leave()
    }

    QuestionDialog {
        id: discardQuestion
        objectName: "discardQuestion"
        text: "¿Descartar los cambios? La configuración guardada queda como estaba."
        message.objectName: "discardText"
        noButton.objectName: "keepEditingButton"
        noButton.text: "Seguir editando"
        yesButton.objectName: "discardButton"
        yesButton.text: "Descartar"
        onAccepted: page.screen.goBack()
    }

    // One way of logging in; checked while the screen says it is the one.
    component LoginChoice: RadioButton {
        id: choice
        required property int kind
        // The ring at the caption's edge, the choices close together.
        leftPadding: 0
        topPadding: Theme.choicePaddingV
        bottomPadding: Theme.choicePaddingV
        checked: page.screen.loginKind === choice.kind
        Accessible.name: choice.text
        onToggled: page.screen.loginKind = choice.kind
        FocusFrame {}
    }

    ScrollPage {
        anchors.fill: parent

        Label {
            Layout.fillWidth: true
            text: "Se conecta directo a tu VPS por SSH/SFTP, como haría la terminal. Estas credenciales quedan cifradas solo en este equipo: nunca se suben a ningún servidor de Corvane."
            wrapMode: Text.Wrap
            font.pixelSize: Theme.labelPx
            color: Theme.hintText
        }

        FormField {
            id: hostField
            objectName: "hostField"
            label: "IP o host del VPS"
            text: page.screen.host
            error: page.screen.hostError
            input.focus: true
            onEdited: (text) => page.screen.host = text
            onAccepted: page.screen.save()
        }

        FormField {
            objectName: "portField"
            label: "Puerto SSH"
            text: page.screen.port
            error: page.screen.portError
            // A hint only: any character can still be typed.
            inputMethodHints: Qt.ImhPreferNumbers
            onEdited: (text) => page.screen.port = text
            onAccepted: page.screen.save()
        }

        // The key this host and port were last met with; it keeps its
        // place while they are typed, so the fields below stay put.
        Label {
            objectName: "hostKeyLine"
            Layout.fillWidth: true
            visible: page.screen.namesServer
            text: page.screen.hostKeyLine
            textFormat: Text.PlainText
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere
            color: Theme.hintText
            font.pixelSize: Theme.smallPx
        }

        FormField {
            objectName: "userField"
            label: "Usuario"
            text: page.screen.user
            error: page.screen.userError
            inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
            onEdited: (text) => page.screen.user = text
            onAccepted: page.screen.save()
        }

        FormField {
            objectName: "passField"
            label: page.screen.passLabel
            text: page.screen.pass
            error: page.screen.passError
            echoMode: page.screen.obscurePassword ? TextInput.Password : TextInput.Normal
            inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
            onEdited: (text) => page.screen.pass = text
            onAccepted: page.screen.save()

            ToolButton {
                id: eyeButton
                objectName: "eyeButton"
                implicitWidth: Theme.iconButtonSize
                implicitHeight: Theme.iconButtonSize
                // Reached by Tab; a click leaves the focus in the field.
                focusPolicy: Qt.TabFocus
                Accessible.name: page.screen.obscurePassword ? "Mostrar contraseña" : "Ocultar contraseña"
                onClicked: page.screen.toggleObscurePassword()
                contentItem: EyeIcon {
                    objectName: "eyeIcon"
                    struck: !page.screen.obscurePassword
                    color: Theme.secondaryText
                }
                FocusFrame {
                    around: eyeButton
                    gap: Theme.iconFocusGap
                }
            }
        }

        // How to log in besides the password; the agent only where one answers.
        ColumnLayout {
            objectName: "loginChoice"
            Layout.fillWidth: true
            spacing: 0

            Label {
                text: "Iniciar sesión con"
                color: Theme.secondaryText
                font.pixelSize: Theme.labelPx
            }

            LoginChoice {
                objectName: "passwordOnlyChoice"
                text: "Solo contraseña"
                kind: ConfigScreen.PasswordOnly
            }

            LoginChoice {
                objectName: "keyFileChoice"
                text: "Archivo de clave"
                kind: ConfigScreen.KeyFile
            }

            LoginChoice {
                objectName: "agentChoice"
                visible: page.screen.agentOffered
                text: "Agente SSH"
                kind: ConfigScreen.SshAgent
            }

            Label {
                objectName: "agentNote"
                Layout.fillWidth: true
                visible: page.screen.agentNote !== ""
                text: page.screen.agentNote
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.hintText
                font.pixelSize: Theme.smallPx
            }
        }

        // The chosen key file, changed only through the dialog.
        FormField {
            id: keyPathField
            objectName: "keyPathField"
            visible: page.screen.loginKind === ConfigScreen.KeyFile
            label: "Archivo de la clave"
            text: page.screen.keyPath
            error: page.screen.keyPathError
            input.readOnly: true
            input.placeholderText: "Ningún archivo elegido"
            onAccepted: page.screen.save()

            ToolButton {
                id: chooseKeyButton
                objectName: "chooseKeyButton"
                implicitHeight: Theme.iconButtonSize
                text: "Elegir…"
                Accessible.name: "Elegir el archivo de la clave"
                onClicked: page.screen.chooseKeyFile()
                FocusFrame {
                    around: chooseKeyButton
                    gap: Theme.iconFocusGap
                }
            }
        }

        FormField {
            objectName: "dirField"
            label: "Carpeta remota"
            text: page.screen.dir
            onEdited: (text) => page.screen.dir = text
            onAccepted: page.screen.save()
        }

        AccentButton {
            objectName: "saveButton"
            Layout.fillWidth: true
            Layout.topMargin: Theme.buttonGap
            text: page.screen.saveLabel
            Accessible.name: page.screen.saveLabel
            enabled: !page.screen.saving
            onClicked: page.screen.save()
            FocusFrame {}
        }

        Label {
            objectName: "saveError"
            Layout.fillWidth: true
            visible: page.screen.saveError !== ""
            text: page.screen.saveError
            textFormat: Text.PlainText
            color: Theme.errorText
            wrapMode: Text.Wrap
        }

        // Where a save keeps the profile: the keyring, or the file that stands in for it.
        Label {
            objectName: "profilePlace"
            Layout.fillWidth: true
            visible: page.screen.profilePlace !== ""
            text: page.screen.profilePlace
            textFormat: Text.PlainText
            color: Theme.hintText
            font.pixelSize: Theme.smallPx
            wrapMode: Text.WrapAnywhere
        }
    }
}
