pragma ComponentBehavior: Bound

import QtQuick
import Zerva

// "云端 API": one of the OpenAI-compatible cloud presets, its four fields (the key masked) and the add.
Column {
    id: root
    required property var vm
    spacing: 12

    QuickAPIPresenter { id: presenter; vm: root.vm }
    readonly property var card: presenter.card

    Text {
        text: "接入云端 OpenAI 兼容服务"
        font.family: ZervaStyle.fontFamily
        font.pointSize: ZervaStyle.pt(13.5)
        font.weight: Font.DemiBold
        color: ZervaPaper.ink
    }
    Flow {
        width: parent.width
        spacing: 6
        Repeater {
            model: root.card ? root.card.presets : []
            delegate: ZervaSecondaryButton {
                required property var modelData
                objectName: "preset_" + modelData.id
                title: modelData.name
                onClicked: root.card.choose(modelData.id)
            }
        }
    }
    ZervaTextField {
        width: parent.width
        placeholder: "名称"
        text: root.card ? root.card.displayName : ""
        onEdited: value => root.card.displayName = value
    }
    ZervaTextField {
        width: parent.width
        placeholder: "接口地址"
        monospaced: true
        text: root.card ? root.card.endpoint : ""
        onEdited: value => root.card.endpoint = value
    }
    ZervaTextField {
        width: parent.width
        placeholder: "模型"
        monospaced: true
        text: root.card ? root.card.model : ""
        onEdited: value => root.card.model = value
    }
    ZervaTextField {
        objectName: "quickAPIKey"
        width: parent.width
        placeholder: root.card ? root.card.keyPlaceholder : ""
        isSecure: true
        text: root.card ? root.card.apiKey : ""
        onEdited: value => root.card.apiKey = value
    }
    Row {
        spacing: 12
        ZervaPrimaryButton {
            objectName: "quickAPISave"
            title: "添加并开启"
            isDisabled: !root.card || !root.card.canSave
            onClicked: root.card.save()
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            visible: root.card !== null && root.card.notice !== ""
            text: root.card ? root.card.notice : ""
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(11)
            color: ZervaPaper.statusPositive
        }
    }
}
