pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// One chat session of the sidebar: the agent's icon, the title and the subtitle; the selected one is drawn
// as a card. The whole row is the click target.
Item {
    id: root
    property var session: ({})
    readonly property bool selected: session.selected ?? false
    readonly property string kind: session.kind ?? ""
    signal clicked()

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
        spacing: 9
        AgentIconView {
            objectName: "sessionIcon"
            anchors.verticalCenter: parent.verticalCenter
            visible: root.kind.length > 0
            kind: root.kind
            size: 22
        }
        Column {
            width: content.width - (root.kind.length > 0 ? 22 + content.spacing : 0)
            spacing: 2
            Text {
                objectName: "sessionTitle"
                width: parent.width
                text: root.session.title ?? ""
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                color: ZervaPaper.ink
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(13)
                font.weight: root.selected ? Font.DemiBold : Font.Normal
            }
            Text {
                objectName: "sessionSubtitle"
                width: parent.width
                text: root.session.subtitle ?? ""
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                color: ZervaPaper.inkSoft
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(10)
            }
        }
    }
    ZervaClickArea {
        text: root.session.title ?? ""
        arrowKeys: true
        anchors.fill: parent
        onClicked: root.clicked()
    }
}
