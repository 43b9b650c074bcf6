import QtQuick
import Zerva

// The sheet's feedback line: a failure in the danger colour, a success in the positive one.
Rectangle {
    id: root
    property string text
    property bool isError: false
    readonly property color tone: isError ? ZervaPaper.statusDanger : ZervaPaper.statusPositive
    implicitHeight: line.implicitHeight + 16
    radius: 10
    color: ZervaPaper.fade(tone, 0.11)
    ZSymbol {
        id: icon
        x: 12
        anchors.verticalCenter: parent.verticalCenter
        name: root.isError ? "exclamationmark.triangle.fill" : "checkmark.circle.fill"
        size: 12
        color: root.tone
    }
    Text {
        id: line
        objectName: "bannerText"
        textFormat: Text.PlainText
        anchors.left: icon.right
        anchors.leftMargin: 8
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        wrapMode: Text.Wrap
        maximumLineCount: 3
        elide: Text.ElideRight
        text: root.text
        font.family: ZervaStyle.fontFamily
        font.pointSize: ZervaStyle.pt(11)
        color: ZervaPaper.ink
    }
}
