import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

ApplicationWindow {
    id: window
    title: "Corvane"
    width: 480
    height: 760
    minimumWidth: 360
    visible: true
    color: "#0B0F0D"
    Material.theme: Material.Dark
    Material.primary: "#3DDC84"
    Material.accent: "#3DDC84"
    Material.background: "#0B0F0D"
}
