pragma Singleton
import QtQuick

// The look shared by every view: colours, text sizes, the shapes of fields and cards.
QtObject {
    readonly property color accent: "#3DDC84"
    readonly property color background: "#0B0F0D"
    readonly property color error: "#FF5252"
    // A field's or outlined button's border when idle or disabled.
    readonly property color outline: "#3A4A42"
    readonly property color pressed: "#1A3D2B"
    readonly property color hovered: "#14261D"
    readonly property color card: "#121915"
    readonly property color cardBorder: "#1F2B25"
    // The ring around the control the keyboard is on.
    readonly property color focusRing: "#E6FFF0"
    // The accent, faint, over the window while files are dragged onto it.
    readonly property color dropTint: "#143DDC84"

    // Text sizes in pixels.
    readonly property int titlePx: 18
    readonly property int statusPx: 14
    readonly property int labelPx: 13
    readonly property int smallPx: 12
    readonly property int captionPx: 11

    // Fields and outlined buttons.
    readonly property int controlHeight: 44
    readonly property int controlRadius: 6
    readonly property int fieldPaddingV: 10
    readonly property int fieldPaddingH: 12
    readonly property int iconSize: 22
    readonly property int iconButtonSize: 40
    readonly property int titleBarHeight: 56

    // Cards, and the pages' column of them.
    readonly property int cardRadius: 12
    readonly property int cardPadding: 16
    readonly property int pageMargin: 16
    readonly property int pageSpacing: 14
    readonly property int formWidth: 560
    readonly property int dropWidth: 640
}
