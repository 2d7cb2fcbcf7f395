import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Corvane.Screens

// The application window: title, theme, the root view and the open-file dialog.
ApplicationWindow {
    id: window

    // Set by whoever loads the window, before it is created.
    required property RootSwitch rootSwitch

    title: "Corvane"
    width: 480
    height: 760
    minimumWidth: 360
    minimumHeight: 420
    visible: true
    color: Theme.background

    Material.theme: Material.Dark
    Material.primary: Theme.accent
    Material.accent: Theme.accent
    Material.background: Theme.background
    // Labels show exactly as written ("Guardando…", "Tocá para elegir archivos").
    font.capitalization: Font.MixedCase

    Root {
        anchors.fill: parent
        rootSwitch: window.rootSwitch
    }
}
