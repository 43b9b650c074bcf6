pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// One @-target of the composer.
Rectangle {
    id: root
    property string title
    property bool selected: false
    signal clicked()

    implicitWidth: label.implicitWidth + 16
    implicitHeight: label.implicitHeight + 7
    radius: height / 2
    color: ZervaPaper.dark ? Qt.rgba(1, 1, 1, 0.08)
                           : (selected ? ZervaPaper.fade(ZervaPaper.accent, 0.1) : ZervaPaper.fade(ZervaPaper.ink, 0.05))
    Text {
        id: label
        anchors.centerIn: parent
        text: root.title
        textFormat: Text.PlainText
        color: root.selected ? ZervaPaper.accent : ZervaPaper.inkSoft
        font.family: ZervaStyle.fontFamily
        font.pointSize: ZervaStyle.pt(11)
        font.weight: root.selected ? Font.DemiBold : Font.Normal
    }
    ZervaClickArea {
        text: root.title
        anchors.fill: parent
        onClicked: root.clicked()
    }
}
