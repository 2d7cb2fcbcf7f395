import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A screen's main action, filled with the accent. Its text is dark: the
// highlighted Material button writes white there, which reads at 1.8:1.
Button {
    id: button

    highlighted: true

    contentItem: Text {
        objectName: "accentButtonText"
        text: button.text
        font: button.font
        color: button.enabled ? Theme.textOnAccent : Theme.disabledText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        implicitWidth: 64
        implicitHeight: button.Material.buttonHeight
        radius: Theme.controlRadius
        color: !button.enabled ? Theme.disabledFill
             : button.down ? Qt.darker(Theme.accent, 1.15)
             : button.hovered ? Qt.lighter(Theme.accent, 1.08) : Theme.accent
    }
}
