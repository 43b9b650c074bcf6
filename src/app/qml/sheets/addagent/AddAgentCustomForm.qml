pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// 自定义命令 / ACP: the form of a user-defined agent, its environment rows and "添加并启用".
Item {
    id: root
    required property AddAgentSheetPresenter sheet
    signal closeRequested()

    Flickable {
        id: scroller
        width: parent.width
        height: parent.height - footer.height - 10
        contentHeight: card.height
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        SurfaceCard {
            id: card
            width: scroller.width
            padding: 16
            Column {
                width: parent.width
                spacing: 12
                SheetFormRow {
                    width: parent.width
                    label: "显示名称"
                    ZervaTextField {
                        objectName: "customName"
                        width: parent.width
                        placeholder: "例如 Goose ACP / Custom Runner"
                        text: root.sheet.name
                        onEdited: text => root.sheet.name = text
                    }
                }
                SheetFormRow {
                    width: parent.width
                    label: "工作区能力"
                    SheetCheckBox {
                        objectName: "customWorkspaces"
                        width: parent.width
                        title: "支持读取工作区与 Git 变更"
                        checked: root.sheet.supportsWorkspaces
                        onToggled: value => root.sheet.supportsWorkspaces = value
                    }
                }
                SheetFormRow {
                    width: parent.width
                    label: "通信协议"
                    z: protocol.open ? 20 : 0
                    SheetChoiceMenu {
                        id: protocol
                        objectName: "customProtocol"
                        width: parent.width
                        items: root.sheet.protocols
                        selection: root.sheet.mode
                        onSelected: value => root.sheet.chooseMode(value)
                    }
                }
                SheetFormRow {
                    width: parent.width
                    visible: root.sheet.showsEndpoint
                    label: "接口地址"
                    ZervaTextField {
                        objectName: "customEndpoint"
                        width: parent.width
                        monospaced: true
                        placeholder: "http://127.0.0.1:1234/v1"
                        text: root.sheet.endpointURL
                        onEdited: text => root.sheet.endpointURL = text
                    }
                }
                SheetFormRow {
                    width: parent.width
                    visible: root.sheet.showsEndpoint
                    label: "API Key"
                    ZervaTextField {
                        objectName: "customApiKey"
                        width: parent.width
                        monospaced: true
                        isSecure: true
                        placeholder: "本地模型可留空"
                        text: root.sheet.apiKey
                        onEdited: text => root.sheet.apiKey = text
                    }
                }
                SheetFormRow {
                    width: parent.width
                    visible: !root.sheet.showsEndpoint
                    label: "命令路径"
                    Item {
                        width: parent.width
                        height: pick.implicitHeight
                        ZervaTextField {
                            objectName: "customBinary"
                            width: parent.width - pick.width - 6
                            anchors.verticalCenter: parent.verticalCenter
                            monospaced: true
                            placeholder: "/usr/local/bin/goose 或命令名"
                            text: root.sheet.binaryPath
                            onEdited: text => root.sheet.binaryPath = text
                        }
                        ZervaSecondaryButton {
                            id: pick
                            objectName: "customPick"
                            anchors.right: parent.right
                            title: "选择…"
                            onClicked: root.sheet.pickExecutable()
                        }
                    }
                }
                SheetFormRow {
                    width: parent.width
                    visible: root.sheet.showsCommandTemplate
                    label: "Shell 模板"
                    ZervaTextField {
                        objectName: "customCommand"
                        width: parent.width
                        monospaced: true
                        placeholder: "my-cli --cwd {{cwd}} -p {{prompt}}"
                        text: root.sheet.commandTemplate
                        onEdited: text => root.sheet.commandTemplate = text
                    }
                }
                SheetFormRow {
                    width: parent.width
                    visible: root.sheet.showsArguments
                    label: "参数模板"
                    ZervaTextField {
                        objectName: "customArgs"
                        width: parent.width
                        monospaced: true
                        placeholder: "空格分隔，如 -p {{prompt}} --model {{model}}"
                        text: root.sheet.argsTemplateText
                        onEdited: text => root.sheet.argsTemplateText = text
                    }
                }
                SheetFormRow {
                    width: parent.width
                    label: "默认模型"
                    ZervaTextField {
                        objectName: "customModel"
                        width: parent.width
                        monospaced: true
                        placeholder: "选填，如 default / sonnet"
                        text: root.sheet.defaultModel
                        onEdited: text => root.sheet.defaultModel = text
                    }
                }
                ZervaHairline { width: parent.width }
                SheetEnvRows {
                    width: parent.width
                    heading: "工作区环境变量"
                    addTitle: "+ 新增变量"
                    rows: root.sheet.envRows
                    onAddRequested: root.sheet.addEnvRow()
                    onRemoveRequested: id => root.sheet.removeEnvRow(id)
                    onKeyEdited: (id, key) => root.sheet.setEnvKey(id, key)
                    onValueEdited: (id, value) => root.sheet.setEnvValue(id, value)
                }
            }
        }
    }
    Item {
        id: footer
        anchors.bottom: parent.bottom
        width: parent.width
        height: add.implicitHeight
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: "支持占位符：{{prompt}}、{{model}}、{{cwd}}、{{session_id}}"
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(10)
            color: ZervaPaper.inkSoft
        }
        Row {
            anchors.right: parent.right
            spacing: 8
            ZervaSecondaryButton {
                objectName: "customCancel"
                title: "取消"
                onClicked: root.closeRequested()
            }
            ZervaPrimaryButton {
                id: add
                objectName: "customAdd"
                title: "添加并启用"
                isDisabled: !root.sheet.canSubmitCustom
                onClicked: root.sheet.addCustom()
            }
        }
    }
}
