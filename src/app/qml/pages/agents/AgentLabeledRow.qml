import QtQuick
import Zerva

// A settings row: its title on the left, its control after it.
Row {
    id: root
    property string title
    property string description
    default property alias content: slot.data
    spacing: 12

    Column {
        width: 128
        anchors.verticalCenter: parent.verticalCenter
        spacing: 1
        Text {
            textFormat: Text.PlainText
            width: parent.width
            wrapMode: Text.Wrap
            text: root.title
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(12.5)
            color: ZervaPaper.ink
        }
        Text {
            textFormat: Text.PlainText
            visible: root.description.length > 0
            width: parent.width
            wrapMode: Text.Wrap
            text: root.description
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(10.5)
            color: ZervaPaper.inkSoft
        }
    }
    Row {
        id: slot
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
    }
}
