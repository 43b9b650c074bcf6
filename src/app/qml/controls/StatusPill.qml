import QtQuick
import Zerva

// A tinted capsule with a dot and a label in `color`, drawn alike in both schemes.
Item {
    id: root
    property string text
    property color color: "gray"

    implicitWidth: row.implicitWidth + 16
    implicitHeight: row.implicitHeight + 6

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: ZervaPaper.fade(root.color, 0.08)
    }
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 5
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: 6
            height: 6
            radius: 3
            color: root.color
        }
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: root.text
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(10)
            font.weight: Font.Medium
            color: root.color
        }
    }
}
