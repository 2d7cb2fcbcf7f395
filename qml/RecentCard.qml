import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane.Screens

// The drop screen's card of the latest files on the server.
Panel {
    id: card

    required property HomeScreen screen
    readonly property color dimmed: Material.hintTextColor

    title: "Últimos en la VPS"

    ProgressBar {
        objectName: "recentProgress"
        Layout.fillWidth: true
        visible: card.screen.loadingRecent
        indeterminate: true
    }

    Label {
        objectName: "recentEmpty"
        visible: !card.screen.loadingRecent && card.screen.recentRows.length === 0
                 && card.screen.recentNote === ""
        text: "vacío"
        color: card.dimmed
    }

    Repeater {
        objectName: "recentRows"
        model: card.screen.loadingRecent ? [] : card.screen.recentRows
        RowLayout {
            id: row
            required property var modelData
            Layout.fillWidth: true
            spacing: Theme.rowSpacing

            Label {
                objectName: "recentName"
                Layout.fillWidth: true
                text: row.modelData.name
                // Names come from the server: never markup.
                textFormat: Text.PlainText
                elide: Text.ElideRight
            }
            Label {
                text: row.modelData.date
                color: row.Material.hintTextColor
                font.pixelSize: Theme.captionPx
            }
        }
    }

    // Why the list could not be read, or refreshed.
    Label {
        objectName: "recentNote"
        Layout.fillWidth: true
        visible: !card.screen.loadingRecent && card.screen.recentNote !== ""
        text: card.screen.recentNote
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: card.dimmed
    }
}
