import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane.Screens

// The profile kept in a file has no password: it is asked for at each start.
// The typed text goes straight to the root switch and leaves the field.
Rectangle {
    id: view

    required property RootSwitch rootSwitch
    property bool obscure: true

    color: Theme.background

    function give() {
        const password = passwordField.text
        passwordField.text = ""
        view.rootSwitch.givePassword(password)
    }

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(view.width - 2 * Theme.errorMargin, Theme.errorWidth)
        spacing: Theme.errorSpacing

        Label {
            objectName: "passwordQuestion"
            Layout.fillWidth: true
            text: view.rootSwitch.passwordQuestion
            textFormat: Text.PlainText
            color: Theme.text
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }

        FormField {
            id: passwordField
            objectName: "startPasswordField"
            label: "Contraseña"
            echoMode: view.obscure ? TextInput.Password : TextInput.Normal
            inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
            input.focus: true
            onAccepted: view.give()

            ToolButton {
                id: eye
                objectName: "startPasswordEyeButton"
                implicitWidth: Theme.iconButtonSize
                implicitHeight: Theme.iconButtonSize
                focusPolicy: Qt.TabFocus
                Accessible.name: view.obscure ? "Mostrar contraseña" : "Ocultar contraseña"
                onClicked: view.obscure = !view.obscure
                contentItem: EyeIcon {
                    struck: !view.obscure
                    color: Theme.secondaryText
                }
                FocusFrame {
                    around: eye
                    gap: Theme.iconFocusGap
                }
            }
        }

        AccentButton {
            objectName: "givePasswordButton"
            Layout.fillWidth: true
            text: "Aceptar"
            Accessible.name: "Aceptar"
            onClicked: view.give()
            Keys.onReturnPressed: view.give()
            Keys.onEnterPressed: view.give()
            FocusFrame {}
        }
    }

    Component.onCompleted: passwordField.input.forceActiveFocus()
    // Nothing typed outlives the view.
    Component.onDestruction: passwordField.text = ""
}
