pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// "空间成员与接力": which enabled agents belong to the room, hand-offs between them and the hop limit.
// Every change goes to the room engine at once.
SpacePopover {
    id: root
    required property SpacesPagePresenter presenter
    cardWidth: 256
    open: presenter.showRoomSettingsPopover
    onDismissed: presenter.showRoomSettingsPopover = false

    Text {
        textFormat: Text.PlainText
        text: "空间成员与接力"
        color: ZervaPaper.ink
        font.family: ZervaStyle.fontFamily
        font.pointSize: ZervaStyle.pt(13.5)
        font.weight: Font.DemiBold
    }
    Column {
        width: parent.width
        spacing: 6
        Repeater {
            model: root.presenter.settingsMembers
            delegate: Item {
                id: member
                required property var modelData
                objectName: "settingsMember"
                property string agentID: modelData.id
                width: parent.width
                height: 28
                Row {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8
                    AgentIconView {
                        kind: member.modelData.kind
                        size: 22
                        width: 22
                        height: 22
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: member.modelData.displayName
                        textFormat: Text.PlainText
                        color: ZervaPaper.ink
                        font.family: ZervaStyle.fontFamily
                        font.pointSize: ZervaStyle.pt(12.5)
                    }
                }
                ZSymbol {
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    name: member.modelData.isMember ? "checkmark.circle.fill" : "circle"
                    size: 15
                    color: member.modelData.isMember ? ZervaPaper.accent : ZervaPaper.inkSoft
                }
                ZervaClickArea {
                    text: member.modelData.displayName
                    arrowKeys: true
                    anchors.fill: parent
                    onClicked: root.presenter.toggleMember(member.modelData.id)
                }
            }
        }
    }
    ZervaHairline { width: parent.width }
    Item {
        objectName: "handoffSwitch"
        width: parent.width
        height: 22
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: "允许成员互相 @接力"
            color: ZervaPaper.ink
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(12)
        }
        Rectangle {
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: 32
            height: 18
            radius: 9
            color: root.presenter.allowHandoff ? ZervaPaper.accent : ZervaStyle.faintInk(ZervaPaper.dark, 0.18)
            Rectangle {
                x: root.presenter.allowHandoff ? parent.width - width - 2 : 2
                anchors.verticalCenter: parent.verticalCenter
                width: 14
                height: 14
                radius: 7
                color: "white"
            }
        }
        ZervaClickArea {
            text: "允许成员互相 @接力"
            anchors.fill: parent
            onClicked: root.presenter.setAllowHandoff(!root.presenter.allowHandoff)
        }
    }
    Item {
        objectName: "hopStepper"
        visible: root.presenter.allowHandoff
        width: parent.width
        height: 22
        Text {
            objectName: "hopsLabel"
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: root.presenter.hopsLabel
            color: ZervaPaper.ink
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(11)
        }
        Row {
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 1
            Repeater {
                model: [{ "symbol": "minus", "step": -1, "name": "hopsDown" }, { "symbol": "plus", "step": 1, "name": "hopsUp" }]
                delegate: Rectangle {
                    id: step
                    required property var modelData
                    objectName: modelData.name
                    width: 22
                    height: 18
                    radius: 5
                    color: ZervaStyle.faintInk(ZervaPaper.dark, 0.08)
                    Text {
                        textFormat: Text.PlainText
                        anchors.centerIn: parent
                        text: step.modelData.step < 0 ? "−" : "+"
                        color: ZervaPaper.ink
                        font.pointSize: ZervaStyle.pt(11)
                    }
                    ZervaClickArea {
                        text: step.modelData.step < 0 ? "减少" : "增加"
                        anchors.fill: parent
                        onClicked: root.presenter.stepHops(step.modelData.step)
                    }
                }
            }
        }
    }
}
