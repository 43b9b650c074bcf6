import QtQuick
import Zerva

// "模型与行为": default model, connection rows by driver, interaction mode and auto-approval.
Column {
    id: root
    required property var model
    required property var menuHost
    spacing: 14

    AgentCardTitle { text: "模型与行为" }

    AgentLabeledRow {
        title: "默认模型"
        AgentMenuPicker {
            objectName: "modelPicker"
            visible: root.model.hasModels
            width: 240
            menuHost: root.menuHost
            options: root.model.models.map((name) => ({ "value": name, "label": name }))
            value: root.model.defaultModel
            onChosen: (value) => root.model.setDefaultModel(value)
        }
        ZervaTextField {
            objectName: "modelField"
            visible: !root.model.hasModels
            width: 220
            placeholder: "默认模型名"
            monospaced: true
            text: root.model.defaultModel
            onEdited: (value) => root.model.setDefaultModel(value)
        }
        Item {
            objectName: "refreshModelsButton"
            property string tooltip: "刷新模型列表"
            width: 22
            height: 22
            anchors.verticalCenter: parent.verticalCenter
            opacity: ZervaStyle.buttonOpacity(root.model.refreshDisabled)
            ZSymbol {
                anchors.centerIn: parent
                name: "arrow.clockwise"
                size: 11
                font.weight: Font.Medium
                color: ZervaPaper.inkSoft
            }
            ZervaClickArea {
                text: "刷新模型"
                anchors.fill: parent
                enabled: !root.model.refreshDisabled
                onClicked: root.model.refreshModels()
            }
        }
    }

    AgentLabeledRow {
        objectName: "providerRow"
        visible: root.model.connectionKind === "provider"
        title: "模型厂商 (BYOK)"
        AgentMenuPicker {
            objectName: "providerPicker"
            width: 320
            menuHost: root.menuHost
            options: root.model.presets
            value: root.model.presetValue
            onChosen: (value) => root.model.choosePreset(value)
        }
    }
    AgentLabeledRow {
        objectName: "endpointRow"
        visible: root.model.connectionKind !== "none"
        title: "接口地址"
        ZervaTextField {
            objectName: "endpointField"
            width: 320
            monospaced: true
            placeholder: root.model.endpointPlaceholder
            text: root.model.endpoint
            onEdited: (value) => root.model.setEndpoint(value)
        }
    }
    AgentLabeledRow {
        objectName: "apiKeyRow"
        visible: root.model.connectionKind !== "none"
        title: "API Key"
        ZervaTextField {
            objectName: "apiKeyField"
            width: 320
            monospaced: true
            isSecure: true
            placeholder: root.model.apiKeyPlaceholder
            text: root.model.apiKey
            onEdited: (value) => root.model.setApiKey(value)
        }
    }

    AgentLabeledRow {
        title: "交互形态"
        ZervaSegmentedPill {
            objectName: "interactionPill"
            width: 220
            items: [{ "value": true, "label": "工作区 Agent" }, { "value": false, "label": "纯对话 AI" }]
            selection: root.model.supportsWorkspaces
            onSelected: (value) => root.model.setSupportsWorkspaces(value)
        }
    }

    AgentSwitchRow {
        objectName: "autoApproveRow"
        width: parent.width
        title: "自动跳过终端权限确认"
        checked: root.model.autoApprove
        onToggled: (value) => root.model.setAutoApprove(value)
    }
}
