import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A screen's title bar: dark, flat, title and icons in the accent colour.
ToolBar {
    id: bar

    property alias title: titleLabel.text
    default property alias actions: actionRow.data

    // The same height on every screen, with or without icons beside the title.
    implicitHeight: Theme.titleBarHeight
    Material.foreground: Material.accent
    Material.elevation: 0
    background: Rectangle { color: Theme.background }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: Theme.pageMargin
        anchors.rightMargin: Theme.titleBarEndMargin

        Label {
            id: titleLabel
            objectName: "title"
            Layout.fillWidth: true
            color: bar.Material.accent
            font.pixelSize: Theme.titlePx
            font.weight: Font.DemiBold
            font.letterSpacing: Theme.titleLetterSpacing
            elide: Text.ElideRight
        }

        Row {
            id: actionRow
        }
    }
}
