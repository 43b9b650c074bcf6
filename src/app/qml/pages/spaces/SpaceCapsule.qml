pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// A capsule around a short text: the subtle fill, or the accent wash when `accented`.
Rectangle {
    id: root
    property string text
    property bool accented: false
    property color foreground: ZervaPaper.inkSoft
    property real fontSize: 10
    property int weight: Font.Medium
    property real hPad: 6
    property real vPad: 1.5

    implicitWidth: label.implicitWidth + 2 * hPad
    implicitHeight: label.implicitHeight + 2 * vPad
    radius: height / 2
    color: ZervaPaper.dark ? Qt.rgba(1, 1, 1, 0.08)
                           : (accented ? ZervaPaper.fade(ZervaPaper.accent, 0.1) : ZervaPaper.fade(ZervaPaper.ink, 0.05))
    Text {
        id: label
        anchors.centerIn: parent
        text: root.text
        textFormat: Text.PlainText
        color: root.foreground
        font.family: ZervaStyle.fontFamily
        font.pointSize: ZervaStyle.pt(root.fontSize)
        font.weight: root.weight
    }
}
