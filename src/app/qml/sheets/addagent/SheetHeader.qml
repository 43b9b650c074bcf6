import QtQuick
import Zerva

// A sheet's title row: title over subtitle, and the round close button at the right.
Item {
    id: root
    property string title
    property string subtitle
    signal closeRequested()
    implicitHeight: Math.max(texts.implicitHeight, 26)

    Column {
        id: texts
        anchors.left: parent.left
        anchors.right: close.left
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        Text {
            textFormat: Text.PlainText
            text: root.title
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(18)
            font.weight: Font.DemiBold
            color: ZervaPaper.ink
        }
        Text {
            textFormat: Text.PlainText
            width: parent.width
            elide: Text.ElideRight
            text: root.subtitle
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(11)
            color: ZervaPaper.inkSoft
        }
    }
    Rectangle {
        id: close
        objectName: "sheetClose"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: 26
        height: 26
        radius: 13
        color: ZervaPaper.dark ? Qt.rgba(1, 1, 1, 0.08) : ZervaPaper.fade(ZervaPaper.ink, 0.05)
        ZSymbol {
            anchors.centerIn: parent
            name: "xmark"
            size: 11
            font.weight: Font.DemiBold
            color: ZervaPaper.inkSoft
        }
        ZervaClickArea {
            text: "关闭"
            anchors.fill: parent
            onClicked: root.closeRequested()
        }
    }
}
