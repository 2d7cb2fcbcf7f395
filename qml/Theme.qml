pragma Singleton
import QtQuick

// The look shared by every view: colours, text sizes, the shapes of fields and cards.
QtObject {
    readonly property color accent: "#3DDC84"
    readonly property color background: "#0B0F0D"
    // Borders that mark a fault; error text is the same red.
    readonly property color error: "#FF5252"

    // Text, each at least 4.5:1 (WCAG AA) on the window, a card and a dialog,
    // also inside a list dimmed to staleOpacity. Material's own hint and
    // disabled colours are translucent white, near 2.6:1 on these greys.
    readonly property color text: "#FFFFFF"
    // Field captions, a key's caption.
    readonly property color secondaryText: "#B8C2BD"
    // Explanations, paths, dates, a placeholder.
    readonly property color hintText: "#9AA6A0"
    // A control that cannot be used now; still readable.
    readonly property color disabledText: "#909C96"
    readonly property color errorText: "#FF5252"
    // Something gone wrong that is being dealt with: a lost connection tried again.
    readonly property color warningText: "#FFC857"
    // On the accent (a highlighted button): white there is 1.8:1.
    readonly property color textOnAccent: "#06170D"
    // A highlighted button while it cannot be pressed.
    readonly property color disabledFill: "#1E2924"
    // A dialog's face, and the veil over the window behind it.
    readonly property color dialog: "#161F1A"
    readonly property color scrim: "#B3000000"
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
    // The settings' form starts a page margin below the title bar, the drop
    // screen's column a little higher; both leave room to scroll past the end.
    readonly property int formTop: 16
    readonly property int formBottom: 24
    readonly property int dropTop: 12
    readonly property int dropBottom: 20
    // Room kept around what the keyboard scrolls into sight, and one arrow key's scroll.
    readonly property int revealGap: 8
    readonly property int scrollStep: 48

    // Lines: a border, and a border or ring that marks focus.
    readonly property int lineWidth: 1
    readonly property int focusLineWidth: 2
    // The focus ring's distance outside a control; icon buttons draw it just inside.
    readonly property int focusGap: 3
    readonly property int iconFocusGap: -2

    // Gaps inside a card and between a label and its field.
    readonly property int cardHeadingTop: 14
    readonly property int cardHeadingGap: 10
    readonly property int cardSpacing: 8
    // Rows of a list that may be out of date: dimmed, still readable.
    readonly property real staleOpacity: 0.8
    readonly property int rowSpacing: 12
    readonly property int fieldSpacing: 4
    // Lines that belong together: a key's caption, fingerprint and algorithm; a batch's progress.
    readonly property int tightSpacing: 2
    // Space above a control that follows a field, and a button's extra space in a form.
    readonly property int smallGap: 4
    readonly property int buttonGap: 6
    readonly property real titleLetterSpacing: 1
    readonly property real captionLetterSpacing: 1.5
    readonly property int titleBarEndMargin: 4
    readonly property int trailingMargin: 2
    // Above and below each choice of a radio group.
    readonly property int choicePaddingV: 8
    // A check box's square.
    readonly property int checkBoxSize: 18
    readonly property int checkBoxRadius: 2

    // The host key banner on the drop screen.
    readonly property int bannerPaddingV: 10
    readonly property int bannerPaddingEnd: 10

    // Spinners: in the upload button, and the pull-to-refresh one.
    readonly property int buttonSpinnerSize: 28
    readonly property int pullSpinnerSize: 36
    readonly property int pullSpinnerTop: 8
    // How far the page is pulled down before a release refreshes, and before the spinner shows.
    readonly property int pullDistance: 72
    readonly property int pullShown: 4
    // The tint over the window while files are dragged onto it.
    readonly property int dropTintInset: 4

    // The error screen's column, and the dialogs: each as wide as its text reads well.
    readonly property int errorMargin: 24
    readonly property int errorWidth: 420
    readonly property int errorSpacing: 16
    readonly property int closeQuestionWidth: 400
    readonly property int questionWidth: 420
    readonly property int reviewWidth: 460
    readonly property int dialogSpacing: 14
    readonly property int dialogRadius: 12
    readonly property int dialogPadding: 24
    readonly property int dialogTitlePx: 16

    // The window at start, and the smallest it goes.
    readonly property int windowWidth: 480
    readonly property int windowHeight: 760
    readonly property int windowMinWidth: 360
    readonly property int windowMinHeight: 420
}
