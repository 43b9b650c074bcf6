import QtQuick
import Zerva

// The small rotating arc that marks that the agent is thinking: a faint track and 72 % of the circle
// fading in along its length, one turn every 0.85 s while shown.
Canvas {
    id: root
    property color color: ZervaPaper.accent
    property real size: 14
    property real lineWidth: 1.8

    width: size
    height: size
    onColorChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d");
        ctx.reset();
        const centre = root.size / 2;
        const radius = (root.size - root.lineWidth) / 2;
        ctx.lineWidth = root.lineWidth;
        ctx.strokeStyle = Qt.rgba(root.color.r, root.color.g, root.color.b, 0.18);
        ctx.beginPath();
        ctx.arc(centre, centre, radius, 0, 2 * Math.PI);
        ctx.stroke();
        const gradient = ctx.createConicalGradient(centre, centre, 0);
        gradient.addColorStop(0, root.color);
        gradient.addColorStop(0.28, Qt.rgba(root.color.r, root.color.g, root.color.b, 0.08));
        gradient.addColorStop(1, root.color);
        ctx.strokeStyle = gradient;
        ctx.lineCap = "round";
        ctx.beginPath();
        ctx.arc(centre, centre, radius, 0, 0.72 * 2 * Math.PI);
        ctx.stroke();
    }
    RotationAnimation on rotation {
        from: 0
        to: 360
        duration: 850
        loops: Animation.Infinite
        running: root.visible
    }
}
