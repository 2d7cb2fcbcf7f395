import QtQuick
import QtQuick.Controls

// While the profile is read: blank, no title bar, a spinner in the middle.
// A read that takes longer than a blink is waiting for the desktop's prompt
// to unlock the keyring, and says so.
Rectangle {
    color: Theme.background

    BusyIndicator {
        id: spinner
        objectName: "busyIndicator"
        anchors.centerIn: parent
        running: true
    }

    Label {
        id: busyText
        objectName: "busyText"
        anchors.top: spinner.bottom
        anchors.topMargin: Theme.smallGap
        anchors.horizontalCenter: parent.horizontalCenter
        visible: false
        text: "Desbloqueando el llavero…"
        color: Theme.secondaryText
    }

    Timer {
        interval: 400
        running: true
        onTriggered: busyText.visible = true
    }
}
