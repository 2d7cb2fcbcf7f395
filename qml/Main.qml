import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs

// The application window: title, theme, the root view and the open-file dialog.
ApplicationWindow {
    id: window
    title: "Corvane"
    width: 480
    height: 760
    minimumWidth: 360
    minimumHeight: 420
    visible: true
    color: "#0B0F0D"

    Material.theme: Material.Dark
    Material.primary: "#3DDC84"
    Material.accent: "#3DDC84"
    Material.background: "#0B0F0D"
    // Labels show exactly as written ("Guardando…", "Tocá para elegir archivos").
    font.capitalization: Font.MixedCase

    Root {
        anchors.fill: parent
    }

    FileDialog {
        id: fileDialog
        objectName: "fileDialog"
        fileMode: FileDialog.OpenFiles
        onAccepted: filePicker.accept(selectedFiles)
        onRejected: filePicker.cancel()
    }

    Connections {
        target: filePicker
        function onOpenRequested() { fileDialog.open() }
    }
}
