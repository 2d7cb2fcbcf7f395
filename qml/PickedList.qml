import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane.Screens

// The files of the choice: how many and how big, then one row each with its
// size and, during and after a batch, its state. No taller than maxRows rows,
// however many were picked: the rows scroll inside, so the button below
// stays in sight.
ColumnLayout {
    id: picked

    required property HomeScreen screen
    readonly property int rowHeight: 32
    readonly property int maxRows: 6
    readonly property int barHeight: 2

    Layout.fillWidth: true
    visible: picked.screen.picked.length > 0
    spacing: Theme.tightSpacing

    // Brings a row the keyboard reached into sight inside the list.
    function revealRow(row) {
        if (row.y < view.contentY)
            view.contentY = row.y
        else if (row.y + row.height > view.contentY + view.height)
            view.contentY = row.y + row.height - view.height
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: Theme.rowSpacing

        Label {
            objectName: "choiceSummary"
            Layout.fillWidth: true
            text: picked.screen.choiceSummary
            color: Theme.secondaryText
            font.pixelSize: Theme.smallPx
        }
        Button {
            objectName: "clearPickedButton"
            flat: true
            visible: !picked.screen.uploading
            text: "Quitar todos"
            Accessible.name: "Quitar todos"
            font.pixelSize: Theme.smallPx
            onClicked: picked.screen.clearPicked()
            FocusFrame {}
        }
    }

    Flickable {
        id: view
        objectName: "pickedList"
        Layout.fillWidth: true
        Layout.preferredHeight: Math.min(rows.implicitHeight, picked.maxRows * picked.rowHeight)
        contentHeight: rows.implicitHeight
        clip: true
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {
            policy: view.interactive ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

        Column {
            id: rows
            width: view.width

            Repeater {
                objectName: "pickedLines"
                model: picked.screen.files

                Item {
                    id: row
                    objectName: "pickedRow"
                    required property int index
                    required property string name
                    required property string sizeText
                    required property int state
                    required property string stateText
                    required property real share
                    // PickedFiles.State: 2 sending, 3 on the server, 4 failed.
                    readonly property bool sending: row.state === 2
                    width: rows.width
                    height: picked.rowHeight

                    RowLayout {
                        anchors.fill: parent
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
                            color: row.state === 4 ? Theme.errorText : row.state === 3 ? Theme.accent
                                                                                    : Theme.hintText
                            font.pixelSize: Theme.captionPx
                        }
                        ToolButton {
                            id: removeButton
                            objectName: "removeButton"
                            visible: !picked.screen.uploading
                            Layout.preferredWidth: picked.rowHeight
                            Layout.preferredHeight: picked.rowHeight
                            text: "×"
                            Accessible.name: "Quitar " + row.name
                            onClicked: picked.screen.removePicked(row.index)
                            onActiveFocusChanged: if (activeFocus) picked.revealRow(row)
                            FocusFrame {
                                gap: 0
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
