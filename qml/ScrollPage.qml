import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A screen's scrolling column: centred, no wider than widthLimit, with a
// scroll bar. Whatever the keyboard moves to inside it is scrolled into sight.
Flickable {
    id: flick

    property int widthLimit: Theme.formWidth
    property int spaceAbove: Theme.formTop
    property int spaceBelow: Theme.formBottom
    default property alias content: column.data

    // Brings the item into sight if it lies in the column; as much of it as fits.
    function reveal(item) {
        let inside = item
        while (inside && inside !== column)
            inside = inside.parent
        if (!inside)
            return
        const top = item.mapToItem(flick.contentItem, 0, 0).y
        const bottom = top + Math.min(item.height, flick.height)
        if (top < flick.contentY)
            flick.contentY = Math.max(0, top - Theme.revealGap)
        else if (bottom > flick.contentY + flick.height)
            flick.contentY = Math.min(flick.contentHeight - flick.height, bottom - flick.height + Theme.revealGap)
    }

    // Scrolls by dy, never past either end.
    function scrollBy(dy) {
        flick.contentY = Math.max(0, Math.min(flick.contentHeight - flick.height, flick.contentY + dy))
    }

    Window.onActiveFocusItemChanged: flick.reveal(Window.activeFocusItem)

    contentWidth: width
    contentHeight: column.implicitHeight + flick.spaceAbove + flick.spaceBelow
    clip: true
    ScrollBar.vertical: ScrollBar {}

    ColumnLayout {
        id: column
        x: (flick.width - width) / 2
        y: flick.spaceAbove
        width: Math.min(flick.width - 2 * Theme.pageMargin, flick.widthLimit)
        spacing: Theme.pageSpacing
    }
}
