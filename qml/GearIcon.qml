import QtQuick

// A gear drawn as a path, sharp at any scale.
Canvas {
    id: icon

    property color color: "white"

    implicitWidth: Theme.iconSize
    implicitHeight: Theme.iconSize
    onColorChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const cx = width / 2, cy = height / 2
        const outer = Math.min(width, height) * 0.48
        const inner = outer * 0.74
        const teeth = 8
        const steps = teeth * 4
        ctx.beginPath()
        for (let k = 0; k <= steps; ++k) {
            const angle = (k - 0.5) * 2 * Math.PI / steps
            const r = (Math.floor(k / 2) % 2 === 0) ? outer : inner
            const x = cx + r * Math.cos(angle), y = cy + r * Math.sin(angle)
            if (k === 0)
                ctx.moveTo(x, y)
            else
                ctx.lineTo(x, y)
        }
        ctx.closePath()
        ctx.moveTo(cx + outer * 0.32, cy)
        ctx.arc(cx, cy, outer * 0.32, 0, 2 * Math.PI, false)
        ctx.fillRule = Qt.OddEvenFill
        ctx.fillStyle = icon.color
        ctx.fill()
    }
}
