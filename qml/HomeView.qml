import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane.Screens

// The drop screen; its rules live in the HomeScreen it shows.
Page {
    id: page

    required property HomeScreen screen

    // Brings what the keyboard moved to into sight.
    function reveal(item) {
        let inside = item
        while (inside && inside !== column)
            inside = inside.parent
        if (!inside)
            return
        const top = item.mapToItem(flick.contentItem, 0, 0).y
        const bottom = top + Math.min(item.height, flick.height)
        if (top < flick.contentY)
            flick.contentY = Math.max(0, top - 8)
        else if (bottom > flick.contentY + flick.height)
            flick.contentY = Math.min(flick.contentHeight - flick.height, bottom - flick.height + 8)
    }

    focus: true
    Window.onActiveFocusItemChanged: page.reveal(Window.activeFocusItem)
    background: Rectangle { color: Theme.background }

    header: TitleBar {
        title: "CORVANE"

        ToolButton {
            id: settingsButton
            objectName: "settingsButton"
            enabled: !page.screen.uploading
            Accessible.name: "Configurar VPS"
            onClicked: page.screen.openSettings()
            contentItem: GearIcon {
                color: page.Material.accent
                opacity: settingsButton.enabled ? 1 : 0.4
            }
            FocusFrame {
                around: settingsButton
                gap: -2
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
        sequence: "Esc"
        enabled: page.screen.uploading && !page.screen.cancelling
        onActivated: page.screen.cancelUpload()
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
            width: Math.min(flick.width - 2 * Theme.pageMargin, Theme.dropWidth)
            spacing: Theme.pageSpacing

            Label {
                objectName: "headerLine"
                Layout.fillWidth: true
                text: page.screen.header
                textFormat: Text.PlainText
                color: page.Material.hintTextColor
                font.pixelSize: Theme.smallPx
                elide: Text.ElideMiddle
            }

            // The server was refused for its key: the one way to trust the new one.
            Rectangle {
                objectName: "hostKeyBanner"
                Layout.fillWidth: true
                visible: page.screen.hostKeyRefused
                implicitHeight: bannerRow.implicitHeight + 2 * 10
                color: "transparent"
                radius: Theme.cardRadius
                border.color: Theme.error
                border.width: 1

                RowLayout {
                    id: bannerRow
                    anchors.fill: parent
                    anchors.leftMargin: Theme.cardPadding
                    anchors.rightMargin: 10
                    spacing: 12

                    Label {
                        Layout.fillWidth: true
                        text: "La clave del servidor cambió"
                        color: Theme.error
                        wrapMode: Text.Wrap
                    }
                    Button {
                        objectName: "reviewKeyButton"
                        flat: true
                        text: "Revisar la clave"
                        Accessible.name: "Revisar la clave"
                        onClicked: page.screen.reviewHostKey()
                        FocusFrame {}
                    }
                }
            }

            UploadCard {
                screen: page.screen
            }

            // Tab stops on the list; the arrows then scroll the page.
            RecentCard {
                objectName: "recentList"
                screen: page.screen
                activeFocusOnTab: true
                Accessible.role: Accessible.List
                Accessible.name: "Últimos en la VPS"
                Keys.onUpPressed: flick.contentY = Math.max(0, flick.contentY - 48)
                Keys.onDownPressed: flick.contentY = Math.max(0, Math.min(flick.contentHeight - flick.height,
                                                                          flick.contentY + 48))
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

    HostKeyReview {
        screen: page.screen
    }

    // Shows that a drop is welcome.
    Rectangle {
        anchors.fill: parent
        anchors.margins: 4
        visible: dropArea.containsDrag
        color: Theme.dropTint
        radius: Theme.cardRadius
        border.color: page.Material.accent
        border.width: 2
    }
}
