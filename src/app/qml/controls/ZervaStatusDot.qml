import QtQuick
import Zerva

// A 6-point dot of `color` before a one-line label.
Row {
    id: root
    property color color: ZervaPaper.inkSoft
    property string text
    property real fontSize: 12
    property int fontWeight: Font.Normal

    spacing: 6

    Rectangle {
        anchors.verticalCenter: parent.verticalCenter
        width: 6
        height: 6
        radius: 3
        color: root.color
    }
    Text {
        objectName: "statusText"
        textFormat: Text.PlainText
        anchors.verticalCenter: parent.verticalCenter
        text: root.text
        maximumLineCount: 1
        elide: Text.ElideRight
        font.family: ZervaStyle.fontFamily
        font.pointSize: ZervaStyle.pt(root.fontSize)
        font.weight: root.fontWeight
        color: ZervaPaper.inkSoft
    }
}
