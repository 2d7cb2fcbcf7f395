import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane.Screens

// Reading the profile failed: the store's message and a way to read again.
Rectangle {
    id: view

    required property RootSwitch rootSwitch

    color: Theme.background

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(view.width - 48, 420)
        spacing: 16

        Label {
            objectName: "loadError"
            Layout.fillWidth: true
            text: view.rootSwitch.loadError
            textFormat: Text.PlainText
            color: Theme.error
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }

        Button {
            objectName: "retryButton"
            Layout.alignment: Qt.AlignHCenter
            text: "Reintentar"
            Accessible.name: "Reintentar"
            highlighted: true
            onClicked: view.rootSwitch.retry()
        }
    }
}
