import QtQuick
import Zerva

// A small capsule tag in a tone, on the tone at low opacity.
Rectangle {
    id: root
    property string text
    property color tone: ZervaPaper.statusPositive
    property real fontSize: 10
    width: label.implicitWidth + 14
    height: label.implicitHeight + 6
    radius: height / 2
    color: Qt.rgba(tone.r, tone.g, tone.b, 0.12)
    Text {
        id: label
        textFormat: Text.PlainText
        anchors.centerIn: parent
        text: root.text
        color: root.tone
        font.pointSize: ZervaStyle.pt(root.fontSize)
        font.weight: Font.DemiBold
    }
}
