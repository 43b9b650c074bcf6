import QtQuick
import Zerva

// The inspector's first row: icon, name, kind line with version and tagline, the trash of user-defined
// agents and the switch that offers the agent to phones.
Item {
    id: root
    objectName: "agentHeader"
    required property var header
    implicitHeight: 50

    AgentIconView {
        id: icon
        anchors.verticalCenter: parent.verticalCenter
        kind: root.header.kind
        size: 46
    }
    Column {
        x: icon.width + 14
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width - x - controls.width - 14
        spacing: 3
        Text {
            objectName: "headerName"
            width: parent.width
            elide: Text.ElideRight
            textFormat: Text.PlainText
            text: root.header.displayName
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(20)
            font.weight: Font.DemiBold
            color: ZervaPaper.ink
        }
        Row {
            width: parent.width
            spacing: 6
            Text {
                id: kindLine
                objectName: "headerKindLine"
                textFormat: Text.PlainText
                text: root.header.kindLine
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(11)
                color: ZervaPaper.inkSoft
            }
            Text {
                id: versionLine
                objectName: "headerVersion"
                visible: text.length > 0
                width: Math.min(implicitWidth, parent.width / 3)
                elide: Text.ElideRight
                maximumLineCount: 1
                textFormat: Text.PlainText
                text: root.header.versionText
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(11)
                color: ZervaPaper.fade(ZervaPaper.inkSoft, 0.75)
            }
            Text {
                objectName: "headerTagline"
                visible: text.length > 0
                width: Math.max(0, parent.width - kindLine.width - (versionLine.visible ? versionLine.width + 6 : 0) - 6)
                elide: Text.ElideRight
                maximumLineCount: 1
                textFormat: Text.PlainText
                text: root.header.taglineText
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(11)
                color: ZervaPaper.fade(ZervaPaper.inkSoft, 0.85)
            }
        }
    }
    Row {
        id: controls
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        spacing: 14
        Item {
            objectName: "deleteAgentButton"
            visible: root.header.canDelete
            width: 28
            height: 28
            anchors.verticalCenter: parent.verticalCenter
            ZSymbol {
                anchors.centerIn: parent
                name: "trash"
                size: 13
                color: ZervaPaper.statusDanger
            }
            ZervaClickArea {
                text: "删除"
                anchors.fill: parent
                onClicked: root.header.requestDelete()
            }
        }
        ToggleSwitch {
            objectName: "enableSwitch"
            text: root.header.displayName
            anchors.verticalCenter: parent.verticalCenter
            isOn: root.header.enabled
            onSwitched: (value) => root.header.setEnabled(value)
        }
    }
}
