import QtQuick
import Zerva

// 对外入口: the built-in server's switch and policy, who its HTTP route admits, and the client snippet.
Flickable {
    id: root
    required property MCPManagerSheetPresenter sheet
    contentWidth: width
    contentHeight: column.implicitHeight
    clip: true
    boundsBehavior: Flickable.StopAtBounds

    Column {
        id: column
        width: root.width
        spacing: 12
        SurfaceCard {
            width: parent.width
            padding: 16
            Column {
                width: parent.width
                spacing: 12
                Item {
                    width: parent.width
                    height: Math.max(switchTexts.implicitHeight, exposeSwitch.height)
                    Column {
                        id: switchTexts
                        anchors.left: parent.left
                        anchors.right: exposeSwitch.left
                        anchors.rightMargin: 12
                        spacing: 2
                        Text {
                            textFormat: Text.PlainText
                            text: "启用 Zerva MCP Server 入口"
                            font.family: ZervaStyle.fontFamily
                            font.pointSize: ZervaStyle.pt(14)
                            font.weight: Font.DemiBold
                            color: ZervaPaper.ink
                        }
                        SheetMarkdownText {
                            width: parent.width
                            markdown: "允许外部支持 MCP 的桌面 IDE / Agent 安全调用 PYLON 协作与通知能力（`/api/mcp` 与 `zervad --mcp`）"
                        }
                    }
                    ToggleSwitch {
                        id: exposeSwitch
                        objectName: "exposeSwitch"
                        text: "启用 Zerva MCP Server 入口"
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        isOn: root.sheet.exposeEnabled
                        onSwitched: value => root.sheet.setExposeEnabled(value)
                    }
                }
                SheetMarkdownText {
                    objectName: "admissionNote"
                    width: parent.width
                    markdown: root.sheet.admissionNote
                    color: root.sheet.exposeEnabled ? ZervaPaper.inkSoft : ZervaPaper.statusWarning
                }
                ZervaHairline { width: parent.width }
                SheetCheckBox {
                    objectName: "exposeRequireAuth"
                    width: parent.width
                    size: 12.5
                    title: "HTTP `/api/mcp` 要求配对令牌鉴权"
                    checked: root.sheet.requireAuth
                    onToggled: value => root.sheet.setRequireAuth(value)
                }
                SheetCheckBox {
                    objectName: "exposeWriteTools"
                    width: parent.width
                    size: 12.5
                    title: "允许外部客户端向协作空间发送消息与推送通知"
                    checked: root.sheet.allowWriteTools
                    onToggled: value => root.sheet.setAllowWriteTools(value)
                }
            }
        }
        SurfaceCard {
            width: parent.width
            padding: 15
            Column {
                width: parent.width
                spacing: 10
                Item {
                    objectName: "snippetToggle"
                    width: parent.width
                    height: heading.implicitHeight
                    Text {
                        id: heading
                        textFormat: Text.PlainText
                        text: "客户端接入配置与开放工具"
                        font.family: ZervaStyle.fontFamily
                        font.pointSize: ZervaStyle.pt(13)
                        font.weight: Font.Medium
                        color: ZervaPaper.ink
                    }
                    Row {
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 6
                        Text {
                            textFormat: Text.PlainText
                            anchors.verticalCenter: parent.verticalCenter
                            text: "JSON"
                            font.family: ZervaStyle.fontFamily
                            font.pointSize: ZervaStyle.pt(10)
                            color: ZervaPaper.inkSoft
                        }
                        ZSymbol {
                            anchors.verticalCenter: parent.verticalCenter
                            name: root.sheet.showExposeSnippet ? "chevron.up" : "chevron.down"
                            size: 10.5
                            font.weight: Font.DemiBold
                            color: ZervaPaper.inkSoft
                        }
                    }
                    ZervaClickArea {
                        text: "客户端接入配置与开放工具"
                        anchors.fill: parent
                        onClicked: root.sheet.showExposeSnippet = !root.sheet.showExposeSnippet
                    }
                }
                Column {
                    objectName: "snippetSection"
                    visible: root.sheet.showExposeSnippet
                    width: parent.width
                    spacing: 10
                    ZervaHairline { width: parent.width }
                    Item {
                        width: parent.width
                        height: Math.max(httpLine.implicitHeight, copy.implicitHeight)
                        TextEdit {
                            id: httpLine
                            objectName: "httpLine"
                            textFormat: TextEdit.PlainText
                            anchors.verticalCenter: parent.verticalCenter
                            readOnly: true
                            selectByMouse: true
                            text: root.sheet.httpLine
                            font.family: ZervaStyle.monoFamily
                            font.pointSize: ZervaStyle.pt(11)
                            color: ZervaPaper.inkSoft
                        }
                        Text {
                            id: copy
                            objectName: "copySnippet"
                            textFormat: Text.PlainText
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            text: root.sheet.copiedSnippet ? "已复制" : "复制 JSON"
                            font.family: ZervaStyle.fontFamily
                            font.pointSize: ZervaStyle.pt(11)
                            font.weight: Font.Medium
                            color: ZervaPaper.accent
                            ZervaClickArea {
                                text: root.sheet.copiedSnippet ? "已复制" : "复制 JSON"
                                anchors.fill: parent
                                onClicked: root.sheet.copySnippet()
                            }
                        }
                    }
                    SheetMarkdownText {
                        objectName: "httpTokenNote"
                        width: parent.width
                        size: 10.5
                        markdown: root.sheet.httpTokenNote
                    }
                    Rectangle {
                        width: parent.width
                        height: snippet.implicitHeight + 20
                        radius: 10
                        color: ZervaPaper.dark ? Qt.rgba(1, 1, 1, 0.08) : ZervaPaper.fade(ZervaPaper.ink, 0.05)
                        TextEdit {
                            id: snippet
                            objectName: "snippet"
                            textFormat: TextEdit.PlainText
                            x: 10
                            y: 10
                            width: parent.width - 20
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.WrapAnywhere
                            text: root.sheet.snippet
                            font.family: ZervaStyle.monoFamily
                            font.pointSize: ZervaStyle.pt(11)
                            color: ZervaPaper.inkSoft
                        }
                    }
                    Text {
                        textFormat: Text.PlainText
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: root.sheet.toolsLine
                        font.family: ZervaStyle.fontFamily
                        font.pointSize: ZervaStyle.pt(10)
                        color: ZervaPaper.inkSoft
                    }
                }
            }
        }
    }
}
