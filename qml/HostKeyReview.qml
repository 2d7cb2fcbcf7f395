import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane.Screens

// The review of a changed host key: both keys side by side, and the choice to
// trust the new one. Opens and closes with the screen's reviewingHostKey.
QuestionDialog {
    id: review

    required property HomeScreen screen

    objectName: "hostKeyReview"
    widthLimit: Theme.reviewWidth
    title: "La clave del servidor cambió"
    text: "Al conectar como " + review.screen.header + ", el servidor presentó una clave distinta de la que "
          + "se recordaba. Puede ser que el "
          + "servidor se haya reinstalado, o que otro equipo se haga pasar por él: confiá en la clave "
          + "nueva solo si sabés por qué cambió."
    message.objectName: "hostKeyExplanation"
    noButton.objectName: "keepKeyButton"
    noButton.text: "Cancelar"
    yesButton.objectName: "trustKeyButton"
    yesButton.text: "Confiar en la clave nueva"

    onAccepted: review.screen.trustPresentedKey()
    // Any way out but the confirmation is a cancel.
    onClosed: if (review.screen.reviewingHostKey) review.screen.cancelHostKeyReview()

    Connections {
        target: review.screen
        function onHostKeyChanged() {
            if (review.screen.reviewingHostKey)
                review.open()
            else
                review.close()
        }
    }

    component KeyBlock: ColumnLayout {
        id: block
        property string caption
        property string fingerprint
        property string algorithm
        Layout.fillWidth: true
        spacing: Theme.tightSpacing

        Label {
            text: block.caption
            color: Theme.secondaryText
            font.pixelSize: Theme.labelPx
        }
        Label {
            objectName: block.objectName + "Fingerprint"
            Layout.fillWidth: true
            text: block.fingerprint
            textFormat: Text.PlainText
            wrapMode: Text.WrapAnywhere
            color: Theme.text
            font.family: "monospace"
        }
        Label {
            objectName: block.objectName + "Algorithm"
            Layout.fillWidth: true
            text: "Algoritmo: " + block.algorithm
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.hintText
            font.pixelSize: Theme.smallPx
        }
    }

    KeyBlock {
        objectName: "rememberedKey"
        caption: "Clave recordada"
        fingerprint: review.screen.rememberedFingerprint
        algorithm: review.screen.rememberedAlgorithm
    }

    KeyBlock {
        objectName: "presentedKey"
        caption: "Clave que presentó ahora"
        fingerprint: review.screen.presentedFingerprint
        algorithm: review.screen.presentedAlgorithm
    }
}
