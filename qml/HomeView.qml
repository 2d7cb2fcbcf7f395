import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane.Screens

// The drop screen; its rules live in the HomeScreen it shows.
Page {
    id: page

    required property HomeScreen screen

    focus: true
    background: Rectangle { color: Theme.background }

    header: TitleBar {
        title: "CORVANE"

        ToolButton {
            id: settingsButton
            objectName: "settingsButton"
            enabled: page.screen.controlsEnabled
            Accessible.name: "Configurar VPS"
            onClicked: page.screen.openSettings()
            contentItem: GearIcon {
                color: page.Material.accent
                opacity: settingsButton.enabled ? 1 : 0.4
            }
            FocusFrame {
                around: settingsButton
                gap: Theme.iconFocusGap
            }
        }
    }

    Shortcut {
        sequences: ["F5", "Ctrl+R"]
        onActivated: page.screen.listing.refresh()
    }
    Shortcut {
        sequence: "Ctrl+O"
        enabled: page.screen.controlsEnabled
        onActivated: page.screen.pickFiles()
    }
    // Files copied in a file manager, a screenshot, or text for an empty
    // note. In the note its own paste runs, unless the clipboard holds files.
    Shortcut {
        sequences: [StandardKey.Paste]
        onActivated: page.screen.paste()
    }
    Shortcut {
        sequence: "Esc"
        enabled: page.screen.batch.canCancel
        onActivated: page.screen.cancelUpload()
    }
    Shortcut {
        sequences: ["Ctrl+Return", "Ctrl+Enter"]
        enabled: page.screen.controlsEnabled
        onActivated: page.screen.upload()
    }

    // Files dragged from a file manager; refused while a batch runs.
    DropArea {
        id: dropArea
        objectName: "dropArea"
        anchors.fill: parent
        onEntered: (drag) => { drag.accepted = drag.hasUrls && page.screen.controlsEnabled }
        onDropped: (drop) => {
            if (!drop.hasUrls || !page.screen.controlsEnabled)
                return
            page.screen.dropFiles(drop.urls)
            drop.acceptProposedAction()
        }
    }

    ScrollPage {
        id: flick
        objectName: "scrollArea"
        anchors.fill: parent
        widthLimit: Theme.dropWidth
        spaceAbove: Theme.dropTop
        spaceBelow: Theme.dropBottom

        // Pulled down past Theme.pullDistance, a release refreshes the list.
        property bool pullArmed: false

        onContentYChanged: if (dragging && contentY < -Theme.pullDistance) pullArmed = true
        onDragEnded: {
            if (pullArmed)
                page.screen.listing.refresh()
            pullArmed = false
        }

        Label {
            objectName: "headerLine"
            Layout.fillWidth: true
            text: page.screen.header
            textFormat: Text.PlainText
            color: Theme.hintText
            font.pixelSize: Theme.smallPx
            elide: Text.ElideMiddle
        }

        // The server was refused for its key: the one way to trust the new one.
        Rectangle {
            objectName: "hostKeyBanner"
            Layout.fillWidth: true
            visible: page.screen.keyReview.refused
            implicitHeight: bannerRow.implicitHeight + 2 * Theme.bannerPaddingV
            color: "transparent"
            radius: Theme.cardRadius
            border.color: Theme.error
            border.width: Theme.lineWidth

            RowLayout {
                id: bannerRow
                anchors.fill: parent
                anchors.leftMargin: Theme.cardPadding
                anchors.rightMargin: Theme.bannerPaddingEnd
                spacing: Theme.rowSpacing

                Label {
                    Layout.fillWidth: true
                    text: "La clave del servidor cambió"
                    color: Theme.errorText
                    wrapMode: Text.Wrap
                }
                Button {
                    objectName: "reviewKeyButton"
                    flat: true
                    text: "Revisar la clave"
                    Accessible.name: "Revisar la clave"
                    onClicked: page.screen.keyReview.open()
                    FocusFrame {}
                }
            }
        }

        UploadCard {
            screen: page.screen
            onRevealAsked: (item) => flick.reveal(item)
        }

        // Tab stops on the list; the arrows then move along its rows, and
        // scroll the page past them.
        RecentCard {
            objectName: "recentList"
            listing: page.screen.listing
            activeFocusOnTab: true
            Accessible.role: Accessible.List
            Accessible.name: "Últimos en la VPS"
            onRevealAsked: (item) => flick.reveal(item)
            onScrollAsked: (direction) => flick.scrollBy(direction * Theme.scrollStep)
        }
    }

    // The pull-to-refresh indicator: follows the pull, then stays until the listing ends.
    BusyIndicator {
        objectName: "pullIndicator"
        anchors.horizontalCenter: parent.horizontalCenter
        y: page.screen.listing.refreshing ? Theme.pullSpinnerTop : Math.min(Theme.pullSpinnerTop, -flick.contentY - height)
        width: Theme.pullSpinnerSize
        height: Theme.pullSpinnerSize
        visible: page.screen.listing.refreshing || flick.contentY < -Theme.pullShown
        running: visible
        opacity: page.screen.listing.refreshing ? 1 : Math.min(1, -flick.contentY / Theme.pullDistance)
    }

    HostKeyReview {
        review: page.screen.keyReview
        account: page.screen.header
    }

    // Shows that a drop is welcome.
    Rectangle {
        anchors.fill: parent
        anchors.margins: Theme.dropTintInset
        visible: dropArea.containsDrag
        color: Theme.dropTint
        radius: Theme.cardRadius
        border.color: page.Material.accent
        border.width: Theme.focusLineWidth
    }
}
