pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// "思考过程": an agent's reasoning, collapsed at first; nothing for an empty text.
SpaceDisclosure {
    id: root
    property string reasoning
    objectName: "reasoning"
    visible: reasoning.length > 0
    title: "思考过程"
    Text {
        width: root.width
        text: root.reasoning
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: ZervaPaper.inkSoft
        font.family: ZervaStyle.fontFamily
        font.pointSize: ZervaStyle.pt(11)
    }
}
