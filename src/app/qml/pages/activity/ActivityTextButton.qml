import QtQuick
import Zerva

// A plain text button of the activity page ("停止", "恢复调用"): caption size, medium weight, one colour.
Text {
    id: root
    textFormat: Text.PlainText
    property color tint: ZervaPaper.accent
    property real fontSize: 12
    signal clicked

    text: ""
    color: root.tint
    font.family: ZervaStyle.fontFamily
    font.pointSize: ZervaStyle.pt(root.fontSize)
    font.weight: Font.Medium
    ZervaClickArea {
        text: root.text
        anchors.fill: parent
        anchors.margins: -4
        onClicked: root.clicked()
    }
}
