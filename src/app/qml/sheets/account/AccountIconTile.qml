import QtQuick
import Zerva

// A symbol centred on a neutral rounded tile.
Rectangle {
    id: root
    property string symbol
    property color tone: ZervaPaper.inkSoft
    property real symbolSize: 13
    property color fill: ZervaPaper.dark ? Qt.rgba(1, 1, 1, 0.06) : Qt.rgba(ZervaPaper.ink.r, ZervaPaper.ink.g, ZervaPaper.ink.b, 0.05)
    width: 28
    height: 28
    radius: 7
    color: fill
    ZSymbol { anchors.centerIn: parent; name: root.symbol; size: root.symbolSize; color: root.tone }
}
