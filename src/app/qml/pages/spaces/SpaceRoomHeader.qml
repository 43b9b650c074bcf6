pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// The room header: name, workspace menu, git status, members, stop while agents work, the room menu.
Item {
    id: root
    required property SpacesPagePresenter presenter
    signal workspaceMenuRequested(Item anchor)
    signal gitRequested(Item anchor)
    signal membersRequested(Item anchor)
    signal roomMenuRequested(Item anchor)

    implicitHeight: 52

    Row {
        id: left
        x: 20
        anchors.verticalCenter: parent.verticalCenter
        spacing: 10
        Text {
            objectName: "roomTitle"
            anchors.verticalCenter: parent.verticalCenter
            text: root.presenter.roomName
            textFormat: Text.PlainText
            color: ZervaPaper.ink
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(14)
            font.weight: Font.DemiBold
        }
        SpaceHeaderCapsule {
            id: workspace
            objectName: "workspaceMenuButton"
            accessibleName: "工作目录"
            anchors.verticalCenter: parent.verticalCenter
            onClicked: root.workspaceMenuRequested(workspace)
            ZSymbol { name: root.presenter.workspaceIcon; size: 11; color: ZervaPaper.inkSoft }
            Text {
                objectName: "workspaceCaption"
                text: root.presenter.workspaceCaption
                textFormat: Text.PlainText
                color: ZervaPaper.inkSoft
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(11)
            }
            ZSymbol { name: "chevron.down"; size: 10; color: ZervaPaper.inkSoft }
        }
        SpaceHeaderCapsule {
            id: git
            objectName: "gitButton"
            accessibleName: "Git"
            anchors.verticalCenter: parent.verticalCenter
            visible: root.presenter.showGitButton
            onClicked: root.gitRequested(git)
            ZSymbol { name: "arrow.triangle.branch"; size: 11; color: ZervaPaper.inkSoft }
            Text {
                objectName: "gitBranch"
                text: root.presenter.gitBranch
                textFormat: Text.PlainText
                color: ZervaPaper.inkSoft
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(11)
            }
            Text {
                objectName: "gitChanges"
                textFormat: Text.PlainText
                visible: root.presenter.gitChangeText.length > 0
                text: root.presenter.gitChangeText
                color: ZervaPaper.accent
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(11)
                font.weight: Font.DemiBold
            }
        }
    }
    Row {
        anchors.right: parent.right
        anchors.rightMargin: 20
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        SpaceHeaderCapsule {
            id: membersButton
            objectName: "membersButton"
            accessibleName: "成员"
            raised: true
            anchors.verticalCenter: parent.verticalCenter
            onClicked: root.membersRequested(membersButton)
            Row {
                spacing: -4
                anchors.verticalCenter: parent.verticalCenter
                Repeater {
                    model: root.presenter.memberIconKinds
                    delegate: AgentIconView {
                        id: icon
                        required property string modelData
                        kind: icon.modelData
                        size: 18
                        width: 18
                        height: 18
                    }
                }
            }
            Text {
                objectName: "memberCount"
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: root.presenter.memberCountText
                color: ZervaPaper.inkSoft
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(11)
            }
        }
        ZervaPrimaryButton {
            objectName: "stopButton"
            anchors.verticalCenter: parent.verticalCenter
            visible: root.presenter.isRunning
            title: "停止"
            symbol: "stop.fill"
            tint: ZervaPaper.statusDanger
            onClicked: root.presenter.stop()
        }
        Rectangle {
            id: menuButton
            objectName: "roomMenuButton"
            anchors.verticalCenter: parent.verticalCenter
            width: 26
            height: 26
            radius: 13
            color: ZervaPaper.dark ? Qt.rgba(1, 1, 1, 0.08) : ZervaPaper.fade(ZervaPaper.ink, 0.05)
            ZSymbol { anchors.centerIn: parent; name: "ellipsis"; size: 13; color: ZervaPaper.inkSoft }
            ZervaClickArea {
                text: "房间菜单"
                anchors.fill: parent
                onClicked: root.roomMenuRequested(menuButton)
            }
        }
    }
}
