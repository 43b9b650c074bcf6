import QtQuick
import Zerva

// The window and sheet background: the paper colour, with two soft glows in the light scheme.
Rectangle {
    id: root
    color: ZervaPaper.paper

    ZRadialGlow {
        anchors.fill: parent
        visible: !ZervaPaper.dark
        color: ZervaPaper.ambientGlow
        centerX: root.width / 2
        centerY: 0
        startRadius: 20
        endRadius: 680
    }
    ZRadialGlow {
        anchors.fill: parent
        visible: !ZervaPaper.dark
        color: ZervaPaper.cornerGlow
        centerX: root.width
        centerY: root.height
        startRadius: 10
        endRadius: 560
    }
}
