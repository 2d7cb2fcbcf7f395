import QtQuick
import QtQuick.Templates as T

// The keyboard's mark on a control: a ring just outside it while it has
// focus from the keyboard (Material's own is a faint tint, lost on flat and
// filled buttons alike). Declared inside the control it marks.
Rectangle {
    id: frame

    objectName: "focusFrame"
    readonly property T.Control control: frame.parent as T.Control
    property bool shown: frame.control !== null && frame.control.visualFocus
    // Around what is drawn, not the control's insets; an icon button's whole square.
    property Item around: frame.control?.background ?? frame.parent
    property real gap: Theme.focusGap

    anchors.fill: frame.around
    anchors.margins: -frame.gap
    visible: frame.shown
    color: "transparent"
    radius: Theme.controlRadius + frame.gap
    border.width: Theme.focusLineWidth
    border.color: Theme.focusRing
}
