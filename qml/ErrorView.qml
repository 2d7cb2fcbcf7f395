import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane.Screens

// Reading the profile failed: the store's message, a way to read again, and
// one to start over with no profile after saying what goes, where the store
// can take it; without a keyring service, one to keep the profile in a file.
Rectangle {
    id: view

    required property RootSwitch rootSwitch

    color: Theme.background

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(view.width - 2 * Theme.errorMargin, Theme.errorWidth)
        spacing: Theme.errorSpacing

        Label {
            objectName: "loadError"
            Layout.fillWidth: true
            text: view.rootSwitch.loadError
            textFormat: Text.PlainText
            color: Theme.errorText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }

        AccentButton {
            objectName: "retryButton"
            Layout.alignment: Qt.AlignHCenter
            text: "Reintentar"
            Accessible.name: "Reintentar"
            focus: true
            onClicked: view.rootSwitch.retry()
            FocusFrame {}
        }

        Button {
            objectName: "startOverButton"
            Layout.alignment: Qt.AlignHCenter
            text: "Empezar de nuevo"
            Accessible.name: "Empezar de nuevo"
            visible: view.rootSwitch.canStartOver
            flat: true
            onClicked: startOverQuestion.open()
            FocusFrame {}
        }

        Button {
            objectName: "withoutKeyringButton"
            Layout.alignment: Qt.AlignHCenter
            text: "Seguir sin llavero"
            Accessible.name: "Seguir sin llavero"
            Accessible.description: withoutKeyringNote.text
            visible: view.rootSwitch.canGoOnWithoutKeyring
            flat: true
            onClicked: view.rootSwitch.goOnWithoutKeyring()
            FocusFrame {}
        }

        Label {
            id: withoutKeyringNote
            objectName: "withoutKeyringNote"
            Layout.fillWidth: true
            visible: view.rootSwitch.canGoOnWithoutKeyring
            text: "El perfil se guardará sin la contraseña en " + view.rootSwitch.profileFile
                  + "; la contraseña se pedirá en cada inicio."
            textFormat: Text.PlainText
            color: Theme.hintText
            font.pixelSize: Theme.smallPx
            wrapMode: Text.WrapAnywhere
            horizontalAlignment: Text.AlignHCenter
        }
    }

    QuestionDialog {
        id: startOverQuestion
        objectName: "startOverQuestion"
        text: "Se borrará el perfil guardado (servidor, puerto, usuario, contraseña y carpeta). "
              + "Las claves de servidor recordadas se conservan. ¿Continuar?"
        message.objectName: "startOverText"
        noButton.objectName: "startOverNoButton"
        noButton.text: "Cancelar"
        yesButton.objectName: "startOverYesButton"
        yesButton.text: "Borrar el perfil"
        onAccepted: view.rootSwitch.startOver()
    }
}
