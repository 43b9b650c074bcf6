import QtQuick
import Zerva

// One line of the page menu.
Rectangle {
    id: root
    property string title
    signal clicked

    implicitHeight: 28
    radius: 6
    color: hover.hovered ? ZervaPaper.fade(ZervaPaper.accent, 0.12) : "transparent"
    Text {
        objectName: "menuItemTitle"
        textFormat: Text.PlainText
        anchors.left: parent.left
        anchors.leftMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        text: root.title
        font.family: ZervaStyle.fontFamily
        font.pointSize: ZervaStyle.pt(12.5)
        color: ZervaPaper.ink
    }
    ZervaClickArea {
        text: root.title
        id: hover
        anchors.fill: parent
        hoverEnabled: true
        onClicked: root.clicked()
    }
}
