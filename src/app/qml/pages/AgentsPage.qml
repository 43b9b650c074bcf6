import QtQuick
import Zerva

// The agents page: the agent list on the left (its width dragged between 238 and 296 points), the
// selected agent's inspector on the right. Texts, groups and every step live in the presenters.
Item {
    id: root
    objectName: "agentsPage"
    required property var vm
    property bool dark: false
    property real listWidth: 256

    AgentsPagePresenter { id: presenter; vm: root.vm }
    readonly property var header: presenter.header
    onDarkChanged: ZervaPaper.dark = root.dark
    Component.onCompleted: ZervaPaper.dark = root.dark

    AgentList {
        id: list
        width: root.listWidth
        height: parent.height
        presenter: presenter
    }
    Rectangle {
        objectName: "listDivider"
        x: list.width
        width: 1
        height: parent.height
        color: ZervaStyle.hairline(ZervaPaper.dark)
        MouseArea {
            anchors.fill: parent
            anchors.leftMargin: -3
            anchors.rightMargin: -3
            onPositionChanged: (mouse) => {
                if (pressed)
                    root.listWidth = Math.max(238, Math.min(296, mapToItem(root, mouse.x, 0).x));
            }
        }
    }
    Item {
        id: pane
        x: list.width + 1
        width: parent.width - x
        height: parent.height

        Column {
            objectName: "emptyPlaceholder"
            visible: !presenter.hasSelection
            anchors.centerIn: parent
            spacing: 10
            ZSymbol {
                anchors.horizontalCenter: parent.horizontalCenter
                name: "cpu"
                size: 30
                color: ZervaPaper.inkSoft
            }
            Text {
                textFormat: Text.PlainText
                text: "选择一个本地服务"
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(15)
                font.weight: Font.DemiBold
                color: ZervaPaper.ink
            }
        }
        AgentInspector {
            visible: presenter.hasSelection
            anchors.fill: parent
            presenter: presenter
            vm: root.vm
            dark: root.dark
            menuHost: menuHost
        }
    }

    AgentsMenuHost {
        id: menuHost
        objectName: "agentsMenu"
        anchors.fill: parent
    }
    SpaceDialog {
        objectName: "deleteAgentDialog"
        anchors.fill: parent
        open: root.header.deletePending
        title: "确认删除自定义接入？"
        message: root.header.deleteMessage
        actionTitle: "删除"
        destructive: true
        onAccepted: root.header.confirmDelete()
        onCancelled: root.header.cancelDelete()
    }
}
