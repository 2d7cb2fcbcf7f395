import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane.Screens

// The drop screen's upload card: the files, the note, the button, the batch's progress and outcome.
Panel {
    id: card

    required property HomeScreen screen
    readonly property color dimmed: Theme.hintText

    title: "Archivos"

    // A row the arrows moved to, picked or landed, should be brought into sight.
    signal revealAsked(Item item)

    Button {
        id: pickButton
        objectName: "pickButton"
        Layout.fillWidth: true
        flat: true
        text: card.screen.files.label
        Accessible.name: card.screen.files.label
        enabled: card.screen.controlsEnabled
        onClicked: card.screen.pickFiles()
        contentItem: Text {
            text: pickButton.text
            font: pickButton.font
            color: pickButton.enabled ? Theme.text : Theme.disabledText
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        background: Rectangle {
            implicitHeight: Theme.controlHeight
            radius: Theme.controlRadius
            color: pickButton.down ? Theme.pressed : pickButton.hovered ? Theme.hovered : "transparent"
            border.width: Theme.lineWidth
            border.color: pickButton.enabled ? card.Material.accent : Theme.outline
        }
        FocusFrame {}
    }

    PickedList {
        screen: card.screen
        emptied: pickButton
        onRevealAsked: (item) => card.revealAsked(item)
    }

    Label {
        text: "Nota de texto (opcional)"
        color: noteArea.activeFocus ? Theme.accent : Theme.secondaryText
        font.pixelSize: Theme.labelPx
        Layout.topMargin: Theme.smallGap
    }

    FontMetrics {
        id: noteMetrics
        font: noteArea.font
    }

    ScrollView {
        id: noteScroll
        Layout.fillWidth: true
        // Two lines at least, four at most; the field scrolls beyond.
        Layout.preferredHeight: Math.max(2, Math.min(4, noteArea.lineCount)) * noteMetrics.lineSpacing
                                + noteArea.topPadding + noteArea.bottomPadding
        background: Rectangle {
            radius: Theme.controlRadius
            color: "transparent"
            border.width: noteArea.activeFocus ? Theme.focusLineWidth : Theme.lineWidth
            border.color: noteArea.activeFocus ? card.Material.accent : Theme.outline
        }

        TextArea {
            id: noteArea
            objectName: "noteField"
            placeholderText: "se guarda como .txt"
            placeholderTextColor: Theme.hintText
            selectedTextColor: Theme.textOnAccent
            Accessible.name: "Nota de texto (opcional)"
            text: card.screen.note
            wrapMode: TextEdit.Wrap
            selectByMouse: true
            topInset: 0
            bottomInset: 0
            topPadding: Theme.fieldPaddingV
            bottomPadding: Theme.fieldPaddingV
            leftPadding: Theme.fieldPaddingH
            rightPadding: Theme.fieldPaddingH
            background: null
            onTextChanged: if (text !== card.screen.note) card.screen.note = text
            // Tab leaves the note, as in the fields, rather than typing a tab.
            Keys.onTabPressed: noteArea.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
            Keys.onBacktabPressed: noteArea.nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)
            Keys.onPressed: (event) => {
                if (event.matches(StandardKey.Paste) && card.screen.clipboardHoldsFiles()) {
                    card.screen.paste()
                    event.accepted = true
                } else {
                    event.accepted = false
                }
            }
            Keys.onReturnPressed: (event) => {
                if (event.modifiers & Qt.ControlModifier)
                    card.screen.upload()
                else
                    event.accepted = false
            }
        }
    }

    AccentButton {
        id: uploadButton
        objectName: "uploadButton"
        Layout.fillWidth: true
        Layout.topMargin: Theme.smallGap
        text: card.screen.batch.running ? "" : "SUBIR"
        // The spinner replaces the text while a batch runs; the name stays.
        Accessible.name: card.screen.batch.running ? "Subiendo…" : "SUBIR"
        enabled: card.screen.controlsEnabled
        onClicked: card.screen.upload()

        BusyIndicator {
            objectName: "uploadSpinner"
            anchors.centerIn: parent
            width: Theme.buttonSpinnerSize
            height: Theme.buttonSpinnerSize
            running: card.screen.batch.running
            visible: running
        }
        FocusFrame {}
    }

    ColumnLayout {
        objectName: "batchProgress"
        Layout.fillWidth: true
        visible: card.screen.batch.running
        spacing: Theme.tightSpacing

        RowLayout {
            Layout.fillWidth: true
            spacing: Theme.cardSpacing

            ProgressBar {
                Layout.fillWidth: true
                from: 0
                to: 1
                value: card.screen.batch.share
            }
            Button {
                id: cancelButton
                objectName: "cancelButton"
                flat: true
                text: "Cancelar"
                Accessible.name: "Cancelar la subida"
                enabled: card.screen.batch.canCancel
                onClicked: card.screen.cancelUpload()
                contentItem: Text {
                    text: cancelButton.text
                    font: cancelButton.font
                    color: cancelButton.enabled ? Theme.text : Theme.disabledText
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                FocusFrame {}
            }
        }

        RowLayout {
            Layout.fillWidth: true

            Label {
                Layout.fillWidth: true
                text: card.screen.batch.fileName
                textFormat: Text.PlainText
                color: card.dimmed
                font.pixelSize: Theme.smallPx
                elide: Text.ElideMiddle
            }
            Label {
                text: card.screen.batch.shareText
                color: card.dimmed
                font.pixelSize: Theme.smallPx
            }
        }

        Label {
            objectName: "progressLine"
            Layout.fillWidth: true
            visible: text !== ""
            text: card.screen.batch.progressText
            textFormat: Text.PlainText
            color: card.dimmed
            font.pixelSize: Theme.smallPx
            elide: Text.ElideRight
        }

        Label {
            objectName: "reconnectLine"
            Layout.fillWidth: true
            visible: text !== ""
            text: card.screen.batch.reconnectText
            textFormat: Text.PlainText
            color: Theme.warningText
            font.pixelSize: Theme.smallPx
            wrapMode: Text.Wrap
        }
    }

    // What was handed or pasted during the batch, for the next one.
    Label {
        objectName: "waitingLine"
        Layout.fillWidth: true
        visible: text !== ""
        text: card.screen.files.waitingText
        textFormat: Text.PlainText
        color: card.screen.files.waitingIsError ? Theme.errorText : Theme.secondaryText
        font.pixelSize: Theme.smallPx
        wrapMode: Text.Wrap
    }

    Label {
        objectName: "statusLine"
        Layout.fillWidth: true
        visible: card.screen.hasStatus
        text: card.screen.status
        textFormat: Text.PlainText
        color: card.screen.statusIsError ? Theme.errorText : Theme.accent
        font.pixelSize: Theme.statusPx
        wrapMode: Text.Wrap
    }

    // What the batch put on the server: the picked name, and the one it got
    // where they differ.
    NameList {
        id: landedList
        objectName: "landedList"
        visible: rows.length > 0
        maxRows: 6
        rows: card.screen.landedRows.map(row => ({text: row.text, copy: row.finalName}))
        repeaterName: "landedRows"
        nameObjectName: "landedName"
        textColor: card.dimmed
        activeFocusOnTab: visible
        marked: activeFocus
        Accessible.role: Accessible.List
        Accessible.name: "Subidos al servidor"
        Keys.onPressed: (event) => { event.accepted = landedList.handleKey(event) }
        onRevealAsked: (item) => card.revealAsked(item)
    }
}
