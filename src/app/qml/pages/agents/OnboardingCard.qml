pragma ComponentBehavior: Bound

import QtQuick
import Zerva

// The agent inspector's first card: what the agent still needs before phones can use it, the one-click
// steps that fix it, the current setup flow when it is this agent's, and the offline models for an Ollama
// without any. The inspector decides whether it is shown (`shown` says when it should be).
Item {
    id: root
    objectName: "onboardingCard"
    required property QtObject vm
    required property string agentID
    property bool dark: false
    readonly property bool shown: card.shown

    implicitWidth: 420
    implicitHeight: frame.implicitHeight

    AgentOnboardingPresenter {
        id: card
        vm: root.vm
        agentID: root.agentID
    }

    SurfaceCard {
        id: frame
        width: parent.width
        Column {
            width: parent.width
            spacing: 12

            Item {
                width: parent.width
                height: Math.max(texts.implicitHeight, buttons.implicitHeight)
                Column {
                    id: texts
                    anchors.left: parent.left
                    anchors.right: buttons.left
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 3
                    Text {
                        objectName: "onboardingHeadline"
                        textFormat: Text.PlainText
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: card.headline
                        font.family: ZervaStyle.fontFamily
                        font.pointSize: ZervaStyle.pt(13.5)
                        font.weight: Font.DemiBold
                        color: ZervaPaper.ink
                    }
                    Text {
                        objectName: "onboardingDescription"
                        textFormat: Text.PlainText
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: card.description
                        font.family: ZervaStyle.fontFamily
                        font.pointSize: ZervaStyle.pt(11)
                        color: ZervaPaper.inkSoft
                    }
                }
                Row {
                    id: buttons
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8
                    Repeater {
                        model: card.buttons
                        delegate: Item {
                            id: button
                            required property var modelData
                            objectName: "onboardingAction_" + modelData.id
                            implicitWidth: modelData.primary ? primary.implicitWidth : secondary.implicitWidth
                            implicitHeight: modelData.primary ? primary.implicitHeight : secondary.implicitHeight
                            ZervaPrimaryButton {
                                id: primary
                                visible: button.modelData.primary
                                title: button.modelData.title
                                symbol: button.modelData.icon
                                onClicked: card.trigger(button.modelData.id)
                            }
                            ZervaSecondaryButton {
                                id: secondary
                                visible: !button.modelData.primary
                                title: button.modelData.title
                                symbol: button.modelData.icon
                                onClicked: card.trigger(button.modelData.id)
                            }
                        }
                    }
                }
            }

            ZervaHairline { visible: card.showFlow; width: parent.width }
            SetupFlowPanel {
                objectName: "onboardingFlow"
                visible: card.showFlow
                width: parent.width
                large: true
                agentID: root.agentID
                flow: card.flow
                pending: card.pendingInstall
                onVerifyRequested: card.verifyFlow()
                onCancelRequested: card.cancelFlow()
                onRetryRequested: card.retryFlow()
                onConfirmRequested: card.confirmInstall()
                onDismissRequested: card.dismissInstall()
            }

            ZervaHairline { visible: card.models.length > 0; width: parent.width }
            Row {
                objectName: "onboardingModels"
                visible: card.models.length > 0
                spacing: 8
                Text {
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: "下载离线模型"
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(11)
                    color: ZervaPaper.inkSoft
                }
                Repeater {
                    model: card.models
                    delegate: ZervaSecondaryButton {
                        required property string modelData
                        objectName: "onboardingModel_" + modelData
                        title: modelData
                        symbol: "arrow.down.circle"
                        onClicked: card.pullModel(modelData)
                    }
                }
            }
        }
    }
}
