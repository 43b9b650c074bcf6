pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// The user's message: plain text, selectable, in a bubble at the right edge.
Item {
    id: root
    property var row: ({})
    implicitHeight: bubble.height

    Item {
        id: bubble
        objectName: "userBubble"
        anchors.right: parent.right
        width: Math.min(text.implicitWidth, root.width - 96 - 30) + 30
        height: text.implicitHeight + 20
        ZGradientFill {
            anchors.fill: parent
            radius: 18
            diagonal: true
            startColor: ZervaPaper.userBubbleStart
            endColor: ZervaPaper.userBubbleEnd
        }
        Rectangle {
            anchors.fill: parent
            radius: 18
            color: "transparent"
            border.width: 0.7
            border.color: ZervaPaper.dark ? Qt.rgba(1, 1, 1, 0.08) : ZervaPaper.fade(ZervaPaper.accent, 0.18)
        }
        TextEdit {
            id: text
            objectName: "userText"
            x: 15
            y: 10
            width: Math.min(implicitWidth, root.width - 96 - 30)
            readOnly: true
            selectByMouse: true
            textFormat: TextEdit.PlainText
            wrapMode: TextEdit.Wrap
            text: root.row.content ?? ""
            color: ZervaPaper.ink
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(13.5)
        }
    }
}
