pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// One room of the list: name, workspace, member count; the selected one is drawn as a card. A left click
// selects, a right click asks for the room's menu.
Item {
    id: root
    property var room: ({})
    readonly property bool selected: room.selected ?? false
    signal clicked()
    signal menuRequested(real x, real y)

    implicitHeight: content.implicitHeight + 15

    ZShadow {
        anchors.fill: parent
        anchors.margins: -margin
        visible: root.selected
        radius: 10
        color: ZervaPaper.dark ? Qt.rgba(0, 0, 0, 0.2) : ZervaPaper.fade(ZervaPaper.ink, 0.04)
        blur: 4
        offsetY: 1.5
    }
    Rectangle {
        anchors.fill: parent
        visible: root.selected
        radius: 10
        color: ZervaPaper.fade(ZervaPaper.surface, ZervaPaper.dark ? 0.88 : 0.96)
    }
    ZGradientFill {
        anchors.fill: parent
        visible: root.selected
        radius: 10
        lineWidth: 0.6
        startColor: ZervaPaper.cardRimStart
        endColor: ZervaPaper.cardRimEnd
    }
    Row {
        id: content
        x: 10
        y: 7.5
        width: root.width - 20
        spacing: 10
        Column {
            width: content.width - count.width - content.spacing
            spacing: 2
            Text {
                objectName: "roomName"
                width: parent.width
                text: root.room.name ?? ""
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: ZervaPaper.ink
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(13)
                font.weight: root.selected ? Font.DemiBold : Font.Medium
            }
            Text {
                objectName: "roomSubtitle"
                width: parent.width
                text: root.room.subtitle ?? ""
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
                color: ZervaPaper.inkSoft
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(10)
            }
        }
        Text {
            id: count
            objectName: "roomMemberCount"
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: String(root.room.memberCount ?? 0)
            color: root.selected ? ZervaPaper.accent : ZervaPaper.inkSoft
            font.family: ZervaStyle.monoFamily
            font.pointSize: ZervaStyle.pt(10.5)
            font.weight: Font.Medium
        }
    }
    MouseArea {
        anchors.fill: parent
        // The right button opens the room menu; the linter lacks the type of the button flags.
        acceptedButtons: Qt.RightButton // qmllint disable
        onClicked: (mouse) => root.menuRequested(mouse.x, mouse.y)
    }
    ZervaClickArea {
        anchors.fill: parent
        text: root.room.name ?? ""
        arrowKeys: true
        onClicked: root.clicked()
        // The keyboard's way to the room menu.
        Keys.onMenuPressed: root.menuRequested(width / 2, height / 2)
    }
}
