pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// 添加服务: one outside server by hand, mounted with "挂载并自动同步工具".
Item {
    id: root
    required property MCPManagerSheetPresenter sheet
    signal closeRequested()

    Flickable {
        id: scroller
        width: parent.width
        height: parent.height - footer.height - 12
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
                    controlWidth: 340
                    label: "服务名称"
                    ZervaTextField {
                        objectName: "serverNameField"
                        width: parent.width
                        placeholder: "例如 Git / Filesystem / My MCP"
                        text: root.sheet.name
                        onEdited: text => root.sheet.name = text
                    }
                }
                SheetFormRow {
                    width: parent.width
                    controlWidth: 340
                    label: "传输协议"
                    z: transport.open ? 20 : 0
                    SheetChoiceMenu {
                        id: transport
                        objectName: "serverTransport"
                        width: parent.width
                        items: root.sheet.transports
                        selection: root.sheet.transport
                        onSelected: value => root.sheet.transport = value
                    }
                }
                SheetFormRow {
                    width: parent.width
                    controlWidth: 340
                    visible: root.sheet.showsStdioFields
                    label: "启动命令"
                    ZervaTextField {
                        objectName: "serverCommand"
                        width: parent.width
                        monospaced: true
                        placeholder: "npx / uvx / python3 / 二进制路径"
                        text: root.sheet.command
                        onEdited: text => root.sheet.command = text
                    }
                }
                SheetFormRow {
                    width: parent.width
                    controlWidth: 340
                    visible: root.sheet.showsStdioFields
                    label: "启动参数"
                    ZervaTextField {
                        objectName: "serverArgs"
                        width: parent.width
                        monospaced: true
                        placeholder: "-y @modelcontextprotocol/server-filesystem ~/code"
                        text: root.sheet.argsText
                        onEdited: text => root.sheet.argsText = text
                    }
                }
                SheetFormRow {
                    width: parent.width
                    controlWidth: 340
                    visible: !root.sheet.showsStdioFields
                    label: "服务地址"
                    ZervaTextField {
                        objectName: "serverURL"
                        width: parent.width
                        monospaced: true
                        placeholder: "http://127.0.0.1:3001/mcp"
                        text: root.sheet.httpURL
                        onEdited: text => root.sheet.httpURL = text
                    }
                }
                SheetFormRow {
                    width: parent.width
                    controlWidth: 340
                    visible: !root.sheet.showsStdioFields
                    label: "Bearer Token"
                    ZervaTextField {
                        objectName: "serverToken"
                        width: parent.width
                        monospaced: true
                        isSecure: true
                        placeholder: "选填"
                        text: root.sheet.bearerToken
                        onEdited: text => root.sheet.bearerToken = text
                    }
                }
                SheetFormRow {
                    width: parent.width
                    controlWidth: 340
                    label: "高风险审批"
                    SheetCheckBox {
                        objectName: "serverApproval"
                        width: parent.width
                        title: "Agent 调用该服务工具前需确认"
                        checked: root.sheet.requiresApproval
                        onToggled: value => root.sheet.requiresApproval = value
                    }
                }
                ZervaHairline { width: parent.width }
                SheetEnvRows {
                    width: parent.width
                    heading: "环境变量（仅 stdio）"
                    addTitle: "+ 新增"
                    rows: root.sheet.envRows
                    onAddRequested: root.sheet.addEnvRow()
                    onRemoveRequested: id => root.sheet.removeEnvRow(id)
                    onKeyEdited: (id, key) => root.sheet.setEnvKey(id, key)
                    onValueEdited: (id, value) => root.sheet.setEnvValue(id, value)
                }
            }
        }
    }
    Row {
        id: footer
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        spacing: 8
        ZervaSecondaryButton {
            objectName: "serverCancel"
            title: "取消"
            onClicked: root.closeRequested()
        }
        ZervaPrimaryButton {
            objectName: "serverSave"
            title: "挂载并自动同步工具"
            symbol: "checkmark.circle.fill"
            isDisabled: !root.sheet.canSave
            onClicked: root.sheet.saveServer()
        }
    }
}
