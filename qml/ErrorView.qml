import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane.Screens

// Reading the profile failed: the store's message, a way to read again, and
// one to start over with no profile after saying what goes, where the store
// can take it.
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
