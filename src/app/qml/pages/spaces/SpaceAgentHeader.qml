pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// The header of an agent's reply or live turn: icon, name, and what the caller adds after them.
Row {
    id: root
    property string iconKind
    property string name
    default property alias trailing: tail.data
    spacing: 6

    AgentIconView {
        kind: root.iconKind
        size: 20
        width: 20
        height: 20
    }
    Text {
        anchors.verticalCenter: parent.verticalCenter
        text: root.name
        textFormat: Text.PlainText
        color: ZervaPaper.ink
        font.family: ZervaStyle.fontFamily
        font.pointSize: ZervaStyle.pt(11)
        font.weight: Font.DemiBold
    }
    Row {
        id: tail
        anchors.verticalCenter: parent.verticalCenter
        spacing: 6
    }
}
