import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A modal question over the whole window: what happens, then "no" and "yes".
// "Yes" accepts, anything else (its button, Esc, a click outside) rejects.
// More content goes below the text.
Dialog {
    id: question

    property alias text: message.text
    // Where the text, the buttons and their names are set.
    property alias message: message
    property alias noButton: noButton
    property alias yesButton: yesButton
    property int widthLimit: Theme.questionWidth
    default property alias content: body.data

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent.width - 2 * Theme.pageMargin, question.widthLimit)
    modal: true
    focus: true

    ColumnLayout {
        id: body
        width: parent.width
        spacing: Theme.dialogSpacing

        Label {
            id: message
            Layout.fillWidth: true
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
    }

    footer: DialogButtonBox {
        Button {
            id: noButton
            Accessible.name: noButton.text
            flat: true
            onClicked: question.reject()
            FocusFrame {}
        }
        Button {
            id: yesButton
            Accessible.name: yesButton.text
            flat: true
            onClicked: question.accept()
            FocusFrame {}
        }
    }
}
