pragma ComponentBehavior: Bound

import QtQuick
import Zerva

// One agent of the setup sheet: its tile, name and state pill, the state's line, its buttons, the current
// flow when it is this agent's, and the offline models to download for an Ollama that has none.
Column {
    id: root
    required property var row
    required property var sheet
    spacing: 10

    Item {
        width: parent.width
        height: Math.max(icon.height, texts.implicitHeight, buttons.implicitHeight)
        AgentIconView {
            id: icon
            anchors.verticalCenter: parent.verticalCenter
            kind: root.row.kind
            size: 34
        }
        Column {
            id: texts
            anchors.left: icon.right
            anchors.leftMargin: 12
            anchors.right: buttons.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Row {
                spacing: 6
                Text {
                    objectName: "rowName"
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.row.displayName
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(13.5)
                    font.weight: Font.DemiBold
                    color: ZervaPaper.ink
                }
                StatusPill {
                    objectName: "rowPill"
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.row.pillText
                    color: ZervaPaper[root.row.colorRole]
                }
            }
            Text {
                objectName: "rowSubtitle"
                textFormat: Text.PlainText
                width: parent.width
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                text: root.row.subtitle
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(11)
                color: ZervaPaper.inkSoft
            }
        }
        Row {
            id: buttons
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 6
            Repeater {
                model: root.row.actions
                delegate: Item {
                    id: action
                    required property var modelData
                    objectName: "rowAction_" + modelData.id
                    implicitWidth: modelData.primary ? primary.implicitWidth : secondary.implicitWidth
                    implicitHeight: modelData.primary ? primary.implicitHeight : secondary.implicitHeight
                    ZervaPrimaryButton {
                        id: primary
                        visible: action.modelData.primary
                        title: action.modelData.title
                        onClicked: root.sheet.trigger(root.row.id, action.modelData.id)
                    }
                    ZervaSecondaryButton {
                        id: secondary
                        visible: !action.modelData.primary
                        title: action.modelData.title
                        onClicked: root.sheet.trigger(root.row.id, action.modelData.id)
                    }
                }
            }
        }
    }

    Rectangle {
        objectName: "flowPanel"
        visible: root.row.showFlow
        x: 46
        width: parent.width - 46
        height: visible ? panel.implicitHeight + 20 : 0
        radius: 10
        color: ZervaPaper.fade(ZervaPaper.dark ? "white" : ZervaPaper.ink, (ZervaPaper.dark ? 0.08 : 0.05) * 0.65)
        SetupFlowPanel {
            id: panel
            x: 10
            y: 10
            width: parent.width - 20
            agentID: root.row.id
            // The sheet goes before its rows when it closes.
            flow: root.sheet ? root.sheet.flow : ({})
            pending: root.sheet ? root.sheet.pendingInstall : ({})
            onVerifyRequested: root.sheet.verifyFlow()
            onCancelRequested: root.sheet.cancelFlow()
            onRetryRequested: root.sheet.retryFlow(root.row.id)
            onConfirmRequested: root.sheet.confirmInstall()
            onDismissRequested: root.sheet.dismissInstall()
        }
    }

    Row {
        objectName: "modelRow"
        visible: root.row.showModels
        x: 46
        spacing: 6
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: "下载离线模型："
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(10)
            color: ZervaPaper.inkSoft
        }
        Repeater {
            model: root.row.models
            delegate: ZervaSecondaryButton {
                required property string modelData
                objectName: "modelButton_" + modelData
                title: modelData
                onClicked: root.sheet.pullModel(modelData, root.row.id)
            }
        }
    }
}
