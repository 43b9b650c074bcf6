import QtQuick
import Zerva

// The app's emblem: the logo of the scheme in the largest centred square, with rounded corners.
Item {
    id: root
    // Handed in by callers; the mark itself is the logo image.
    property color accent: ZervaPaper.accent
    property color ink: ZervaPaper.ink
    readonly property var geometry: ZervaStyle.emblemGeometry(width, height)

    implicitWidth: 40
    implicitHeight: 40

    ZRoundedImage {
        objectName: "emblemImage"
        x: root.geometry.x
        y: root.geometry.y
        width: root.geometry.side
        height: root.geometry.side
        radius: root.geometry.radius
        image: ZervaStyle.logo(ZervaPaper.dark)
    }
}
