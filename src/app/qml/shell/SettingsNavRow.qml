import QtQuick
import Zerva

// A settings row that leads elsewhere: title, an optional value, a chevron; the whole row is clickable.
Item {
    id: root
    property string title: ""
    property string value: ""
    property bool warning: false
    property bool dark: false
    signal clicked()
    width: parent ? parent.width : 0
    height: 24
    Text {
        textFormat: Text.PlainText
        anchors.verticalCenter: parent.verticalCenter
        text: root.title
        color: ZervaPaper.ink
        font.pixelSize: 13
    }
    Row {
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        spacing: 6
        Text {
            objectName: "value"
            textFormat: Text.PlainText
            visible: root.value !== ""
            anchors.verticalCenter: parent.verticalCenter
            text: root.value
            color: root.warning ? ZervaPaper.statusWarning : ZervaPaper.inkSoft
            font.pixelSize: 11
        }
        ZSymbol { name: "chevron.right"; size: 10; color: ZervaPaper.fade(ZervaPaper.inkSoft, 0.6) }
    }
    ZervaClickArea {
        text: root.title
        arrowKeys: true
        anchors.fill: parent
        onClicked: root.clicked()
    }
}
