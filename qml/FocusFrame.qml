import QtQuick
import QtQuick.Controls

// The keyboard's mark on a control: a ring just outside it while it has
// focus from the keyboard. Declared inside the control it marks.
Rectangle {
    id: frame

    readonly property Control control: frame.parent as Control
    property bool shown: frame.control !== null && frame.control.visualFocus
    property real gap: 3

    anchors.fill: parent
    anchors.margins: -frame.gap
    visible: frame.shown
    color: "transparent"
    radius: Theme.controlRadius + frame.gap
    border.width: 2
    border.color: Theme.focusRing
}
