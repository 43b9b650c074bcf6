import QtQuick

// The four-colour "G" of the Google sign-in button, drawn as arcs and a bar on a 48-unit square.
Canvas {
    id: root
    renderTarget: Canvas.Image
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const s = Math.min(width, height) / 48
        ctx.save()
        ctx.translate((width - 48 * s) / 2, (height - 48 * s) / 2)
        ctx.scale(s, s)
        ctx.lineWidth = 9
        const arc = (colour, from, to) => {
            ctx.strokeStyle = colour
            ctx.beginPath()
            ctx.arc(24, 24, 17.5, from * Math.PI / 180, to * Math.PI / 180, false)
            ctx.stroke()
        }
        arc(Qt.rgba(0.918, 0.263, 0.208, 1), 215, 320)  // red, upper
        arc(Qt.rgba(0.204, 0.659, 0.325, 1), 40, 145)   // green, lower
        arc(Qt.rgba(0.984, 0.737, 0.02, 1), 145, 215)   // yellow, left
        arc(Qt.rgba(0.259, 0.522, 0.957, 1), 0, 40)     // blue, right arc
        ctx.fillStyle = Qt.rgba(0.259, 0.522, 0.957, 1)
        ctx.fillRect(24, 19.5, 22, 9)                  // blue bar
        ctx.restore()
    }
}
