import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane.Screens

// The drop screen's card of the latest files on the server. What is wrong
// with the list comes first, where it is seen whatever the list's length.
Panel {
    id: card

    required property RecentFiles listing
    readonly property color dimmed: Theme.hintText

    title: "Últimos en la VPS"

    // A listing is under way; an earlier list stays below it meanwhile.
    ProgressBar {
        objectName: "recentProgress"
        Layout.fillWidth: true
        visible: card.listing.loading
        indeterminate: true
    }

    // Why the list could not be read, or refreshed.
    Label {
        objectName: "recentNote"
        Layout.fillWidth: true
        visible: !card.listing.loading && card.listing.note !== ""
        text: card.listing.note
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.errorText
    }

    Label {
        objectName: "recentStale"
        Layout.fillWidth: true
        visible: card.listing.stale
        text: "Lista anterior, puede no estar al día"
        wrapMode: Text.Wrap
        color: card.dimmed
        font.pixelSize: Theme.captionPx
    }

    // The folder is too large to read whole: the rows are the newest of what was read.
    Label {
        objectName: "recentPartial"
        Layout.fillWidth: true
        visible: card.listing.partialNote !== ""
        text: card.listing.partialNote
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: card.dimmed
        font.pixelSize: Theme.captionPx
    }

    Label {
        objectName: "recentEmpty"
        visible: card.listing.empty
        text: "vacío"
        color: card.dimmed
    }

    // Rows not confirmed by the latest listing (old, or being read again) are dimmed.
    NameList {
        id: names
        objectName: "recentRowsBox"
        visible: card.listing.rows.length > 0
        opacity: card.listing.stale || card.listing.loading ? Theme.staleOpacity : 1
        repeaterName: "recentRows"
        nameObjectName: "recentName"
        marked: card.activeFocus
        rows: card.listing.rows.map(row => ({text: row.name, copy: row.name, detail: row.date}))
        onRevealAsked: (item) => card.revealAsked(item)
        onPassedEnd: (direction) => card.scrollAsked(direction)
    }

    // The card holds the keyboard; its rows take the keys they know.
    signal revealAsked(Item item)
    signal scrollAsked(int direction)
    Keys.onPressed: (event) => { event.accepted = names.handleKey(event) }
}
