import QtQuick
import QtQuick.Controls

// While the profile is read: blank, no title bar, a spinner in the middle.
Rectangle {
    color: Theme.background

    BusyIndicator {
        objectName: "busyIndicator"
        anchors.centerIn: parent
        running: true
    }
}
