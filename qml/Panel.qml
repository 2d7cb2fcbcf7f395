import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A titled card of the drop screen; no state, no behaviour.
Rectangle {
    id: panel

    property string title
    default property alias content: body.data

    Layout.fillWidth: true
    implicitHeight: body.y + body.implicitHeight + 16
    color: "#121915"
    border.color: "#1F2B25"
    border.width: 1
    radius: 12

    Label {
        id: heading
        x: 16
        y: 14
        text: panel.title.toUpperCase()
        color: panel.Material.hintTextColor
        font.pixelSize: 11
        font.letterSpacing: 1.5
        font.weight: Font.DemiBold
    }

    ColumnLayout {
        id: body
        x: 16
        y: heading.y + heading.height + 10
        width: panel.width - 32
        spacing: 8
    }
}
