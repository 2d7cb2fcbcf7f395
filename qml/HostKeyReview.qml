import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane.Screens

// The review of a changed host key: both keys side by side, and the choice to
// trust the new one. Opens and closes with the screen's reviewingHostKey.
Dialog {
    id: review

    required property HomeScreen screen

    objectName: "hostKeyReview"
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent.width - 2 * Theme.pageMargin, 460)
    modal: true
    focus: true
    title: "La clave del servidor cambió"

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
        spacing: 2

        Label {
            text: block.caption
            color: block.Material.secondaryTextColor
            font.pixelSize: Theme.labelPx
        }
        Label {
            objectName: block.objectName + "Fingerprint"
            Layout.fillWidth: true
            text: block.fingerprint
            textFormat: Text.PlainText
            wrapMode: Text.WrapAnywhere
            font.family: "monospace"
        }
        Label {
            objectName: block.objectName + "Algorithm"
            Layout.fillWidth: true
            text: "Algoritmo: " + block.algorithm
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: block.Material.secondaryTextColor
            font.pixelSize: Theme.smallPx
        }
    }

    ColumnLayout {
        width: parent.width
        spacing: 14

        Label {
            objectName: "hostKeyExplanation"
            Layout.fillWidth: true
            text: "Al conectar como " + review.screen.header + ", el servidor presentó una clave distinta de la que "
                  + "se recordaba. Puede ser que el "
                  + "servidor se haya reinstalado, o que otro equipo se haga pasar por él: confiá en la clave "
                  + "nueva solo si sabés por qué cambió."
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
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

    footer: DialogButtonBox {
        Button {
            objectName: "keepKeyButton"
            text: "Cancelar"
            Accessible.name: "Cancelar"
            flat: true
            onClicked: review.close()
            FocusFrame {}
        }
        Button {
            objectName: "trustKeyButton"
            text: "Confiar en la clave nueva"
            Accessible.name: "Confiar en la clave nueva"
            flat: true
            onClicked: review.screen.trustPresentedKey()
            FocusFrame {}
        }
    }
}
