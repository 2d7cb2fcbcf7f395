import QtQuick

// An eye, struck through when `struck` is set; drawn as a path.
Canvas {
    id: icon

    property color color: "white"
    property bool struck: false

    implicitWidth: Theme.iconSize
    implicitHeight: Theme.iconSize
    onColorChanged: requestPaint()
    onStruckChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const w = width, h = height
        ctx.strokeStyle = icon.color
        ctx.fillStyle = icon.color
        ctx.lineWidth = Math.max(1.5, w / 12)
        ctx.lineCap = "round"
        ctx.beginPath()
        ctx.moveTo(w * 0.06, h * 0.5)
        ctx.quadraticCurveTo(w * 0.5, h * 0.02, w * 0.94, h * 0.5)
        ctx.quadraticCurveTo(w * 0.5, h * 0.98, w * 0.06, h * 0.5)
        ctx.closePath()
        ctx.stroke()
        ctx.beginPath()
        ctx.arc(w * 0.5, h * 0.5, w * 0.15, 0, 2 * Math.PI, false)
        ctx.fill()
        if (icon.struck) {
            ctx.beginPath()
            ctx.moveTo(w * 0.14, h * 0.86)
            ctx.lineTo(w * 0.86, h * 0.14)
            ctx.stroke()
        }
    }
}
