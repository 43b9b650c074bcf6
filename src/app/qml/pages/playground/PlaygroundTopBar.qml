pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// The main column's top row: the active agent's icon, the agent picker, the folder menu and the model
// label at the left; the workspace button at the right.
Item {
    id: root
    required property PlaygroundPagePresenter presenter
    signal agentMenuRequested(Item anchor)
    signal folderMenuRequested(Item anchor)

    readonly property color capsuleFill: ZervaPaper.dark ? Qt.rgba(1, 1, 1, 0.08) : ZervaPaper.fade(ZervaPaper.ink, 0.05)
    implicitHeight: 52
    height: implicitHeight

    Row {
        id: leading
        x: 18
        anchors.verticalCenter: parent.verticalCenter
        spacing: 10

        AgentIconView {
            id: agentIcon
            objectName: "activeAgentIcon"
            anchors.verticalCenter: parent.verticalCenter
            visible: root.presenter.hasActiveAgent
            kind: root.presenter.activeAgentKind
            size: 22
        }
        Item {
            id: picker
            objectName: "agentPicker"
            anchors.verticalCenter: parent.verticalCenter
            // At most 160 wide; it gives way before the folder menu (never compressed) and the workspace
            // button at the far end would overlap.
            readonly property real room: root.width - 2 * 18
                                         - (workspaceButton.visible ? workspaceButton.width + 10 : 0)
                                         - (agentIcon.visible ? agentIcon.width + leading.spacing : 0)
                                         - (folderButton.visible ? folderButton.width + leading.spacing : 0)
            width: Math.max(48, Math.min(160, pickerTitle.implicitWidth + pickerChevron.width + pickerRow.spacing + 20, room))
            height: 26
            Rectangle {
                anchors.fill: parent
                radius: 7
                color: pickerHover.hovered ? root.capsuleFill : "transparent"
                border.width: 0.6
                border.color: ZervaStyle.faintInk(ZervaPaper.dark, 0.1)
            }
            Row {
                id: pickerRow
                x: 10
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                Text {
                    id: pickerTitle
                    objectName: "pickerTitle"
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.max(0, Math.min(implicitWidth, picker.width - 20 - pickerRow.spacing - pickerChevron.width))
                    text: root.presenter.pickerTitle
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: ZervaPaper.ink
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(12.5)
                    font.weight: Font.Medium
                }
                ZSymbol {
                    id: pickerChevron
                    anchors.verticalCenter: parent.verticalCenter
                    name: "chevron.down"
                    size: 10
                    color: ZervaPaper.inkSoft
                }
            }
            ZervaClickArea {
                text: root.presenter.pickerTitle
                id: pickerHover
                anchors.fill: parent
                hoverEnabled: true
                onClicked: root.agentMenuRequested(picker)
            }
        }
        Item {
            id: folderButton
            objectName: "folderMenuButton"
            anchors.verticalCenter: parent.verticalCenter
            visible: root.presenter.showFolderMenu
            width: folderRow.implicitWidth + 20
            height: 24
            Rectangle {
                anchors.fill: parent
                radius: height / 2
                color: root.capsuleFill
            }
            Row {
                id: folderRow
                x: 10
                anchors.verticalCenter: parent.verticalCenter
                spacing: 5
                ZSymbol {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "folder"
                    size: 11
                    color: ZervaPaper.inkSoft
                }
                Text {
                    objectName: "folderLabel"
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.presenter.folderLabel
                    textFormat: Text.PlainText
                    color: ZervaPaper.inkSoft
                    font.family: ZervaStyle.monoFamily
                    font.pointSize: ZervaStyle.pt(11.5)
                }
                ZSymbol {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "chevron.down"
                    size: 9
                    color: ZervaPaper.inkSoft
                }
            }
            ZervaClickArea {
                text: root.presenter.folderLabel
                anchors.fill: parent
                onClicked: root.folderMenuRequested(folderButton)
            }
        }
        Text {
            objectName: "modelLabel"
            anchors.verticalCenter: parent.verticalCenter
            visible: text.length > 0
            width: Math.min(implicitWidth, Math.max(0, root.width - leading.x - workspaceButton.width - 40 - x))
            text: root.presenter.modelLabel
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            color: ZervaPaper.inkSoft
            font.family: ZervaStyle.monoFamily
            font.pointSize: ZervaStyle.pt(11.5)
        }
    }
    Item {
        id: workspaceButton
        objectName: "workspaceButton"
        readonly property color tint: root.presenter.workspaceButtonAccented ? ZervaPaper.accent : ZervaPaper.inkSoft
        anchors.right: parent.right
        anchors.rightMargin: 18
        anchors.verticalCenter: parent.verticalCenter
        visible: root.presenter.showWorkspaceButton
        // Its title gives way last, after the picker reached its least width: the folder menu beside
        // it is never compressed.
        readonly property real natural: workspaceIcon.width + workspaceRow.spacing + workspaceTitle.implicitWidth + 22
        readonly property real room: root.width - 2 * 18 - 10 - 48
                                     - (agentIcon.visible ? agentIcon.width + leading.spacing : 0)
                                     - (folderButton.visible ? folderButton.width + leading.spacing : 0)
        width: visible ? Math.max(workspaceIcon.width + 22, Math.min(natural, room)) : 0
        height: 26
        Rectangle {
            anchors.fill: parent
            radius: height / 2
            color: ZervaPaper.dark ? Qt.rgba(1, 1, 1, 0.08)
                                   : (root.presenter.workspaceButtonAccented ? ZervaPaper.fade(ZervaPaper.accent, 0.1) : ZervaPaper.fade(ZervaPaper.ink, 0.05))
        }
        Row {
            id: workspaceRow
            x: 11
            anchors.verticalCenter: parent.verticalCenter
            spacing: 5
            ZSymbol {
                id: workspaceIcon
                anchors.verticalCenter: parent.verticalCenter
                name: root.presenter.workspaceButtonIcon
                size: 11.5
                color: workspaceButton.tint
            }
            Text {
                id: workspaceTitle
                objectName: "workspaceButtonTitle"
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                width: Math.max(0, workspaceButton.width - 22 - workspaceIcon.width - workspaceRow.spacing)
                elide: Text.ElideRight
                text: root.presenter.workspaceButtonTitle
                color: workspaceButton.tint
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(11.5)
                font.weight: Font.Medium
            }
        }
        ZervaClickArea {
            text: root.presenter.workspaceButtonTitle
            anchors.fill: parent
            onClicked: root.presenter.toggleWorkspaceInspector()
        }
    }
}
