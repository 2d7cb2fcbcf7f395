import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Reading the profile failed: the store's message and a way to read again.
Rectangle {
    color: "#0B0F0D"

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        spacing: 16

        Label {
            objectName: "loadError"
            Layout.fillWidth: true
            text: rootSwitch.loadError
            color: "#FF5252"
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }

        Button {
            objectName: "retryButton"
            Layout.alignment: Qt.AlignHCenter
            text: "Reintentar"
            highlighted: true
            onClicked: rootSwitch.retry()
        }
    }
}
