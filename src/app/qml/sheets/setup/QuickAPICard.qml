pragma ComponentBehavior: Bound

import QtQuick
import Zerva

// "云端 OpenAI 兼容服务": a preset of a cloud service speaking the OpenAI-compatible API, its four fields (the
// key masked) and the one step that adds it as a switched-on agent.
Column {
    id: root
    required property var vm
    spacing: 14

    QuickAPIPresenter { id: presenter; vm: root.vm }
    readonly property var card: presenter.card

    Text {
        textFormat: Text.PlainText
        text: "云端 OpenAI 兼容服务"
        font.family: ZervaStyle.fontFamily
        font.pointSize: ZervaStyle.pt(14)
        font.weight: Font.DemiBold
        color: ZervaPaper.ink
    }
    Flow {
        width: parent.width
        spacing: 7
        Repeater {
            model: root.card ? root.card.presets : []
            delegate: Rectangle {
                id: chip
                required property var modelData
                readonly property bool selected: root.card !== null && root.card.selectedID === modelData.id
                objectName: "preset_" + modelData.id
                width: chipText.implicitWidth + 24
                height: chipText.implicitHeight + 12
                radius: height / 2
                color: chip.selected ? ZervaPaper.fade(ZervaPaper.dark ? "white" : ZervaPaper.accent, ZervaPaper.dark ? 0.08 : 0.1)
                                     : ZervaPaper.fade(ZervaPaper.dark ? "white" : ZervaPaper.ink, ZervaPaper.dark ? 0.08 : 0.05)
                Text {
                    id: chipText
                    textFormat: Text.PlainText
                    anchors.centerIn: parent
                    text: chip.modelData.name
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(11)
                    font.weight: chip.selected ? Font.DemiBold : Font.Medium
                    color: chip.selected ? ZervaPaper.accent : ZervaPaper.inkSoft
                }
                ZervaClickArea { text: chip.modelData.name; anchors.fill: parent; onClicked: root.card.choose(chip.modelData.id) }
            }
        }
    }
    Repeater {
        model: [
            { label: "显示名称", key: "displayName", placeholder: "DeepSeek", secure: false, mono: false },
            { label: "接口地址", key: "endpoint", placeholder: "https://api.deepseek.com/v1", secure: false, mono: true },
            { label: "默认模型", key: "model", placeholder: "deepseek-chat", secure: false, mono: true },
            { label: "API Key", key: "apiKey", placeholder: "", secure: true, mono: true }
        ]
        delegate: Column {
            id: field
            required property var modelData
            width: Math.min(root.width, 420)
            spacing: 4
            Text {
                textFormat: Text.PlainText
                text: field.modelData.label
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(11)
                color: ZervaPaper.inkSoft
            }
            ZervaTextField {
                objectName: "quickAPI_" + field.modelData.key
                width: parent.width
                placeholder: field.modelData.key === "apiKey" ? (root.card ? root.card.keyPlaceholder : "") : field.modelData.placeholder
                isSecure: field.modelData.secure
                monospaced: field.modelData.mono
                text: root.card ? root.card[field.modelData.key] : ""
                onEdited: value => root.card[field.modelData.key] = value
            }
        }
    }
    Item {
        width: parent.width
        height: save.implicitHeight
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            visible: root.card !== null && root.card.notice !== ""
            text: root.card ? root.card.notice : ""
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(11)
            color: ZervaPaper.statusPositive
        }
        ZervaPrimaryButton {
            id: save
            objectName: "quickAPISave"
            anchors.right: parent.right
            title: "保存并接入"
            symbol: "plus"
            isDisabled: !root.card || !root.card.canSave
            onClicked: root.card.save()
        }
    }
}
