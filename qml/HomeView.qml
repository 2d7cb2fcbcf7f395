import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The drop screen; its rules live in the HomeScreen it shows.
Page {
    id: page

    required property var screen
    readonly property color dimmed: Material.hintTextColor

    background: Rectangle { color: "#0B0F0D" }

    header: TitleBar {
        title: "CORVANE"

        ToolButton {
            id: settingsButton
            objectName: "settingsButton"
            enabled: !page.screen.uploading
            onClicked: page.screen.openSettings()
            contentItem: GearIcon {
                color: page.Material.accent
                opacity: settingsButton.enabled ? 1 : 0.4
            }
        }
    }

    Shortcut {
        sequences: ["F5", "Ctrl+R"]
        onActivated: page.screen.refresh()
    }
    Shortcut {
        sequence: "Ctrl+O"
        enabled: !page.screen.uploading
        onActivated: page.screen.pickFiles()
    }
    Shortcut {
        sequences: ["Ctrl+Return", "Ctrl+Enter"]
        enabled: !page.screen.uploading
        onActivated: page.screen.upload()
    }

    // Files dragged from a file manager; refused while a batch runs.
    DropArea {
        id: dropArea
        objectName: "dropArea"
        anchors.fill: parent
        onEntered: (drag) => { drag.accepted = drag.hasUrls && !page.screen.uploading }
        onDropped: (drop) => {
            if (!drop.hasUrls || page.screen.uploading)
                return
            page.screen.dropFiles(drop.urls)
            drop.acceptProposedAction()
        }
    }

    Flickable {
        id: flick
        objectName: "scrollArea"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 32
        clip: true
        ScrollBar.vertical: ScrollBar {}

        // Pulled down this far past the top, a release refreshes the list.
        readonly property real pullDistance: 72
        property bool pullArmed: false

        onContentYChanged: if (dragging && contentY < -pullDistance) pullArmed = true
        onDragEnded: {
            if (pullArmed)
                page.screen.refresh()
            pullArmed = false
        }

        ColumnLayout {
            id: column
            x: (flick.width - width) / 2
            y: 12
            width: Math.min(flick.width - 32, 640)
            spacing: 14

            Label {
                objectName: "headerLine"
                Layout.fillWidth: true
                text: page.screen.header
                color: page.dimmed
                font.pixelSize: 12
                elide: Text.ElideMiddle
            }

            Panel {
                title: "Archivos"

                Button {
                    id: pickButton
                    objectName: "pickButton"
                    Layout.fillWidth: true
                    flat: true
                    text: page.screen.pickLabel
                    enabled: !page.screen.uploading
                    onClicked: page.screen.pickFiles()
                    background: Rectangle {
                        implicitHeight: 44
                        radius: 6
                        color: pickButton.down ? "#1A3D2B" : pickButton.hovered ? "#14261D" : "transparent"
                        border.width: 1
                        border.color: pickButton.enabled ? page.Material.accent : "#3A4A42"
                    }
                }

                Repeater {
                    objectName: "pickedLines"
                    model: page.screen.pickedNames
                    Label {
                        required property string modelData
                        Layout.fillWidth: true
                        text: modelData
                        color: page.dimmed
                        font.pixelSize: 12
                        elide: Text.ElideMiddle
                    }
                }

                Label {
                    text: "Nota de texto (opcional)"
                    color: noteArea.activeFocus ? page.Material.accent : page.Material.secondaryTextColor
                    font.pixelSize: 13
                    Layout.topMargin: 4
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
                        radius: 6
                        color: "transparent"
                        border.width: noteArea.activeFocus ? 2 : 1
                        border.color: noteArea.activeFocus ? page.Material.accent : "#3A4A42"
                    }

                    TextArea {
                        id: noteArea
                        objectName: "noteField"
                        placeholderText: "se guarda como .txt"
                        text: page.screen.note
                        wrapMode: TextEdit.Wrap
                        selectByMouse: true
                        topInset: 0
                        bottomInset: 0
                        topPadding: 10
                        bottomPadding: 10
                        leftPadding: 12
                        rightPadding: 12
                        background: null
                        onTextChanged: if (text !== page.screen.note) page.screen.note = text
                        Keys.onReturnPressed: (event) => {
                            if ((event.modifiers & Qt.ControlModifier) && !page.screen.uploading)
                                page.screen.upload()
                            else
                                event.accepted = false
                        }
                    }
                }

                Button {
                    id: uploadButton
                    objectName: "uploadButton"
                    Layout.fillWidth: true
                    Layout.topMargin: 4
                    highlighted: true
                    text: page.screen.uploading ? "" : "SUBIR"
                    enabled: !page.screen.uploading
                    onClicked: page.screen.upload()

                    BusyIndicator {
                        objectName: "uploadSpinner"
                        anchors.centerIn: parent
                        width: 28
                        height: 28
                        running: page.screen.uploading
                        visible: running
                    }
                }

                ColumnLayout {
                    objectName: "batchProgress"
                    Layout.fillWidth: true
                    visible: page.screen.uploading
                    spacing: 2

                    ProgressBar {
                        Layout.fillWidth: true
                        from: 0
                        to: 1
                        value: page.screen.progressTotal > 0
                               ? page.screen.progressSent / page.screen.progressTotal : 0
                    }

                    RowLayout {
                        Layout.fillWidth: true

                        Label {
                            Layout.fillWidth: true
                            text: page.screen.progressFile
                            color: page.dimmed
                            font.pixelSize: 12
                            elide: Text.ElideMiddle
                        }
                        Label {
                            text: page.screen.progressTotal > 0
                                  ? Math.floor(100 * page.screen.progressSent / page.screen.progressTotal) + " %" : ""
                            color: page.dimmed
                            font.pixelSize: 12
                        }
                    }
                }

                Label {
                    objectName: "statusLine"
                    Layout.fillWidth: true
                    visible: page.screen.hasStatus
                    text: page.screen.status
                    color: page.screen.statusIsError ? "#FF5252" : "#3DDC84"
                    font.pixelSize: 14
                    wrapMode: Text.Wrap
                }
            }

            Panel {
                title: "Últimos en la VPS"

                ProgressBar {
                    objectName: "recentProgress"
                    Layout.fillWidth: true
                    visible: page.screen.loadingRecent
                    indeterminate: true
                }

                Label {
                    objectName: "recentEmpty"
                    visible: !page.screen.loadingRecent && page.screen.recentRows.length === 0
                    text: "vacío"
                    color: page.dimmed
                }

                Repeater {
                    objectName: "recentRows"
                    model: page.screen.loadingRecent ? [] : page.screen.recentRows
                    RowLayout {
                        required property var modelData
                        Layout.fillWidth: true
                        spacing: 12

                        Label {
                            Layout.fillWidth: true
                            text: modelData.name
                            elide: Text.ElideRight
                        }
                        Label {
                            text: modelData.date
                            color: page.dimmed
                            font.pixelSize: 11
                        }
                    }
                }
            }
        }
    }

    // The pull-to-refresh indicator: follows the pull, then stays until the listing ends.
    BusyIndicator {
        objectName: "pullIndicator"
        anchors.horizontalCenter: parent.horizontalCenter
        y: page.screen.refreshing ? 8 : Math.min(8, -flick.contentY - height)
        width: 36
        height: 36
        visible: page.screen.refreshing || flick.contentY < -4
        running: visible
        opacity: page.screen.refreshing ? 1 : Math.min(1, -flick.contentY / flick.pullDistance)
    }

    // Shows that a drop is welcome.
    Rectangle {
        anchors.fill: parent
        anchors.margins: 4
        visible: dropArea.containsDrag
        color: "#143DDC84"
        radius: 12
        border.color: page.Material.accent
        border.width: 2
    }
}
