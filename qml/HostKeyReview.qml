import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane.Screens

// The review of a changed host key: both keys side by side, and the choice to
// trust the new one. Opens and closes with the review's reviewing.
QuestionDialog {
    id: dialog

    required property KeyReview review
    // Who logged in where: "ana@vps.ejemplo.net:22".
    required property string account

    objectName: "hostKeyReview"
    widthLimit: Theme.reviewWidth
    title: "La clave del servidor cambió"
    text: "Al conectar como " + dialog.account + ", el servidor presentó una clave distinta de la que "
          + "se recordaba. Puede ser que el "
          + "servidor se haya reinstalado, o que otro equipo se haga pasar por él: confiá en la clave "
          + "nueva solo si sabés por qué cambió."
    message.objectName: "hostKeyExplanation"
    noButton.objectName: "keepKeyButton"
    noButton.text: "Cancelar"
    yesButton.objectName: "trustKeyButton"
    yesButton.text: "Confiar en la clave nueva"

    onAccepted: dialog.review.trust()
    // Any way out but the confirmation is a cancel.
    onClosed: if (dialog.review.reviewing) dialog.review.cancel()

    Connections {
        target: dialog.review
        function onChanged() {
            if (dialog.review.reviewing)
                dialog.open()
            else
                dialog.close()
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
        fingerprint: dialog.review.rememberedFingerprint
        algorithm: dialog.review.rememberedAlgorithm
    }

    KeyBlock {
        objectName: "presentedKey"
        caption: "Clave que presentó ahora"
        fingerprint: dialog.review.presentedFingerprint
        algorithm: dialog.review.presentedAlgorithm
    }
}
