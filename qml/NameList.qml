import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Rows of names that can be copied: right click or the menu key opens
// "Copiar nombre", Ctrl+C copies the current row's. Up and Down move the
// current row. Whoever holds the keyboard (the list, or the card around it)
// passes its keys to handleKey and sets marked, which rings the current row.
Item {
    id: list

    // {text, copy, detail}: what the row shows, what is copied, a note at its end.
    property var rows: []
    // 0: as tall as the rows; else no taller than this many, scrolling inside.
    property int maxRows: 0
    property int current: 0
    property bool marked: false
    property color textColor: Theme.text
    property string repeaterName
    property string nameObjectName
    readonly property int rowHeight: 28
    // The row whose name was just copied says so for a moment.
    property int copiedRow: -1
    // The page should bring this into sight.
    signal revealAsked(Item item)
    // An arrow with no row to move to.
    signal passedEnd(int direction)

    Layout.fillWidth: true
    implicitHeight: list.maxRows > 0 ? Math.min(column.implicitHeight, list.maxRows * list.rowHeight)
                                     : column.implicitHeight
    onRowsChanged: {
        list.current = Math.max(0, Math.min(list.current, list.rows.length - 1))
        list.copiedRow = -1
    }

    // Copies text, the name of the row at index.
    function copyName(index, text) {
        copier.text = text
        copier.selectAll()
        copier.copy()
        copier.text = ""
        list.copiedRow = index
        copiedTimer.restart()
    }

    function openMenu(row, x, y) {
        menu.row = row.index
        menu.name = list.rows[row.index].copy
        menu.popup(row, x, y)
    }

    function rowAt(index) {
        return repeater.itemAt(index)
    }

    function move(direction) {
        const next = list.current + direction
        if (next < 0 || next >= list.rows.length) {
            list.passedEnd(direction)
            return
        }
        list.current = next
        const row = list.rowAt(next)
        // Inside first, then the page around it.
        if (row.y < view.contentY)
            view.contentY = row.y
        else if (row.y + row.height > view.contentY + view.height)
            view.contentY = row.y + row.height - view.height
        list.revealAsked(row)
    }

    // Whether the key was one of the list's.
    function handleKey(event) {
        if (event.key === Qt.Key_Up || event.key === Qt.Key_Down) {
            list.move(event.key === Qt.Key_Up ? -1 : 1)
            return true
        }
        if (list.rows.length === 0)
            return false
        if (event.matches(StandardKey.Copy)) {
            list.copyName(list.current, list.rows[list.current].copy)
            return true
        }
        if (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
            const row = list.rowAt(list.current)
            list.openMenu(row, 0, row.height)
            return true
        }
        return false
    }

    Flickable {
        id: view
        anchors.fill: parent
        contentHeight: column.implicitHeight
        clip: true
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {
            policy: view.interactive ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

        Column {
            id: column
            width: view.width

            Repeater {
                id: repeater
                objectName: list.repeaterName
                model: list.rows

                Item {
                    id: row
                    required property var modelData
                    required property int index
                    width: column.width
                    height: list.rowHeight

                    Rectangle {
                        anchors.fill: parent
                        visible: list.marked && list.current === row.index
                        color: "transparent"
                        radius: Theme.controlRadius
                        border.width: Theme.focusLineWidth
                        border.color: Theme.focusRing
                    }

                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: Theme.tightSpacing * 2
                        anchors.rightMargin: view.interactive ? Theme.rowSpacing : Theme.tightSpacing * 2
                        spacing: Theme.rowSpacing

                        Label {
                            objectName: list.nameObjectName
                            Layout.fillWidth: true
                            text: row.modelData.text
                            // Names come from the user's disk and the server: never markup.
                            textFormat: Text.PlainText
                            color: list.textColor
                            elide: Text.ElideMiddle
                        }
                        Label {
                            readonly property bool copied: list.copiedRow === row.index
                            objectName: copied ? "copiedMark" : ""
                            visible: text !== ""
                            text: copied ? "Copiado" : row.modelData.detail ?? ""
                            color: copied ? Theme.accent : Theme.hintText
                            font.pixelSize: Theme.captionPx
                        }
                    }

                    TapHandler {
                        id: rightTap
                        acceptedButtons: Qt.RightButton
                        onTapped: {
                            list.current = row.index
                            list.openMenu(row, rightTap.point.position.x, rightTap.point.position.y)
                        }
                    }
                }
            }
        }
    }

    // What Ctrl+C and the menu copy through: the one clipboard QML reaches.
    TextEdit {
        id: copier
        visible: false
    }

    Timer {
        id: copiedTimer
        interval: 1500
        onTriggered: list.copiedRow = -1
    }

    Menu {
        id: menu
        objectName: "nameMenu"
        property int row: -1
        property string name

        MenuItem {
            objectName: list.repeaterName + "Copy"
            text: "Copiar nombre"
            Accessible.name: "Copiar nombre"
            onTriggered: list.copyName(menu.row, menu.name)
        }
    }
}
