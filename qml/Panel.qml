import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A titled card of the drop screen; no state, no behaviour.
Rectangle {
    id: panel

    property string title
    default property alias content: body.data

    Layout.fillWidth: true
    implicitHeight: body.y + body.implicitHeight + Theme.cardPadding
    color: Theme.card
    // A card Tab stops on (activeFocusOnTab) is marked as a control is.
    border.color: panel.activeFocus ? Theme.focusRing : Theme.cardBorder
    border.width: panel.activeFocus ? Theme.focusLineWidth : Theme.lineWidth
    radius: Theme.cardRadius

    Label {
        id: heading
        x: Theme.cardPadding
        y: Theme.cardHeadingTop
        text: panel.title.toUpperCase()
        color: Theme.hintText
        font.pixelSize: Theme.captionPx
        font.letterSpacing: Theme.captionLetterSpacing
        font.weight: Font.DemiBold
    }

    ColumnLayout {
        id: body
        x: Theme.cardPadding
        y: heading.y + heading.height + Theme.cardHeadingGap
        width: panel.width - 2 * Theme.cardPadding
        spacing: Theme.cardSpacing
    }
}
