import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane.Screens

// The files of the choice: how many and how big, then one row each with its
// size and, during and after a batch, its state. No taller than maxRows rows,
// however many were picked: the rows scroll inside, so the button below
// stays in sight. The rows are one Tab stop: Up and Down move the current
// row, Delete takes it out of the choice.
ColumnLayout {
    id: picked

    required property HomeScreen screen
    readonly property int rowHeight: 32
    readonly property int maxRows: 6
    readonly property int barHeight: 2
    // Where the keyboard goes once the last file is taken out.
    property Item emptied: null
    // The page should bring this into sight.
    signal revealAsked(Item item)

    Layout.fillWidth: true
    visible: picked.screen.files.count > 0
    spacing: Theme.tightSpacing

    // Brings the current row into sight inside the list, then in the page.
    function revealRow(index) {
        const row = lines.itemAt(index)
        if (!row)
            return
        if (row.y < view.contentY)
            view.contentY = row.y
        else if (row.y + row.height > view.contentY + view.height)
            view.contentY = row.y + row.height - view.height
        picked.revealAsked(row)
    }

    // The keyboard was on the list or on "Quitar todos" when the last file went.
    function leaveEmpty() {
        const target = picked.emptied
        if (!target)
            return
        // During a batch the button comes back only as it ends.
        if (target.enabled)
            target.forceActiveFocus(Qt.TabFocusReason)
        else
            Qt.callLater(() => target.forceActiveFocus(Qt.TabFocusReason))
    }

    // Whether the key was one of the list's.
    function handleKey(event) {
        if (event.key === Qt.Key_Up || event.key === Qt.Key_Down) {
            const next = view.current + (event.key === Qt.Key_Up ? -1 : 1)
            if (next >= 0 && next < lines.count) {
                view.current = next
                picked.revealRow(next)
            }
            return true
        }
        if (event.key === Qt.Key_Delete && picked.screen.controlsEnabled && lines.count > 0) {
            // The row after it takes its place; after the last, the one before.
            picked.screen.removePicked(view.current)
            return true
        }
        return false
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: Theme.rowSpacing

        Label {
            objectName: "choiceSummary"
            Layout.fillWidth: true
            text: picked.screen.files.summary
            color: Theme.secondaryText
            font.pixelSize: Theme.smallPx
        }
        Button {
            id: clearButton
            objectName: "clearPickedButton"
            flat: true
            visible: picked.screen.controlsEnabled
            text: "Quitar todos"
            Accessible.name: "Quitar todos"
            font.pixelSize: Theme.smallPx
            onClicked: {
                const hadFocus = clearButton.activeFocus
                picked.screen.clearPicked()
                if (hadFocus)
                    picked.leaveEmpty()
            }
            FocusFrame {}
        }
    }

    Flickable {
        id: view
        objectName: "pickedList"
        property int current: 0
        readonly property bool marked: view.activeFocus
        Layout.fillWidth: true
        Layout.preferredHeight: Math.min(rows.implicitHeight, picked.maxRows * picked.rowHeight)
        contentHeight: rows.implicitHeight
        clip: true
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {
            policy: view.interactive ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }
        activeFocusOnTab: true
        Accessible.role: Accessible.List
        Accessible.name: "Archivos elegidos"
        // The current row's name, which Delete would take out.
        Accessible.description: picked.screen.files.names[view.current] ?? ""
        Keys.onPressed: (event) => { event.accepted = picked.handleKey(event) }
        onActiveFocusChanged: if (view.activeFocus) picked.revealRow(view.current)

        Column {
            id: rows
            width: view.width

            Repeater {
                id: lines
                objectName: "pickedLines"
                model: picked.screen.files
                // Rows taken out before the current one, or the current last one, move it back.
                onCountChanged: {
                    if (lines.count === 0) {
                        view.current = 0
                        if (view.activeFocus)
                            picked.leaveEmpty()
                        return
                    }
                    view.current = Math.min(view.current, lines.count - 1)
                    if (view.activeFocus)
                        picked.revealRow(view.current)
                }

                Item {
                    id: row
                    objectName: "pickedRow"
                    required property int index
                    required property string name
                    required property string sizeText
                    required property int state
                    required property string stateText
                    required property real share
                    readonly property bool sending: row.state === PickedFiles.Sending
                    width: rows.width
                    height: picked.rowHeight

                    // The current row, while the keyboard is on the list.
                    Rectangle {
                        objectName: "pickedRowMark"
                        anchors.fill: parent
                        visible: view.marked && view.current === row.index
                        color: "transparent"
                        radius: Theme.controlRadius
                        border.width: Theme.focusLineWidth
                        border.color: Theme.focusRing
                    }

                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: Theme.tightSpacing * 2
                        anchors.rightMargin: view.interactive ? 2 * Theme.rowSpacing : 0
                        spacing: Theme.rowSpacing

                        Label {
                            objectName: "pickedName"
                            Layout.fillWidth: true
                            text: row.name
                            textFormat: Text.PlainText
                            color: Theme.text
                            font.pixelSize: Theme.smallPx
                            elide: Text.ElideMiddle
                        }
                        Label {
                            objectName: "pickedSize"
                            visible: text !== ""
                            text: row.sizeText
                            color: Theme.hintText
                            font.pixelSize: Theme.captionPx
                        }
                        Label {
                            objectName: "pickedState"
                            visible: text !== ""
                            text: row.stateText
                            color: row.state === PickedFiles.Failed ? Theme.errorText
                                   : row.state === PickedFiles.Landed ? Theme.accent : Theme.hintText
                            font.pixelSize: Theme.captionPx
                        }
                        ToolButton {
                            id: removeButton
                            objectName: "removeButton"
                            visible: picked.screen.controlsEnabled
                            Layout.preferredWidth: picked.rowHeight
                            Layout.preferredHeight: picked.rowHeight
                            text: "×"
                            Accessible.name: "Quitar " + row.name
                            // For the mouse; the keyboard has Delete on the list.
                            focusPolicy: Qt.NoFocus
                            onClicked: {
                                view.current = row.index
                                picked.screen.removePicked(row.index)
                            }
                        }
                    }

                    // How much of the file is acknowledged, while it is sent.
                    Rectangle {
                        objectName: "pickedShare"
                        anchors.bottom: parent.bottom
                        height: picked.barHeight
                        width: parent.width * row.share
                        visible: row.sending
                        color: row.Material.accent
                    }
                }
            }
        }
    }
}
