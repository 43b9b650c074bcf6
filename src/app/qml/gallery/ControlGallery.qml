import QtQuick
import Zerva

// Every shared control in its common states, for review screenshots in both schemes.
Item {
    id: root
    width: 760
    height: 640

    property string searchText: "zerva"
    property string fieldText: "http://127.0.0.1:18787"
    property string mode: "light"

    ZervaPaperBackground {
        objectName: "galleryBackground"
        anchors.fill: parent
    }
    Column {
        x: 28
        y: 24
        width: root.width - 56
        spacing: 16

        ZervaPageHeader {
            width: parent.width
            title: "控件一览"
            subtitle: "网关运行中"
            statusColor: ZervaPaper.statusPositive
            ZervaSecondaryButton {
                title: "刷新"
                symbol: "arrow.clockwise"
            }
            ZervaPrimaryButton {
                objectName: "galleryPrimary"
                title: "开始"
                symbol: "play.fill"
            }
        }
        ZervaHairline {
            width: parent.width
        }
        ZervaSectionHeader {
            width: parent.width
            title: "按钮"
            detail: "主按钮、染色、停用与次按钮"
        }
        Row {
            spacing: 10
            ZervaPrimaryButton {
                title: "配对新设备"
                symbol: "plus"
            }
            ZervaPrimaryButton {
                objectName: "galleryTinted"
                title: "全部停止"
                symbol: "stop.fill"
                tint: ZervaPaper.statusDanger
            }
            ZervaPrimaryButton {
                title: "已停用"
                isDisabled: true
            }
            ZervaSecondaryButton {
                title: "复制链接"
                symbol: "doc.on.doc"
            }
            ZervaSecondaryButton {
                title: "停用"
                isDisabled: true
            }
        }
        Row {
            spacing: 14
            ZervaStatusDot {
                anchors.verticalCenter: parent.verticalCenter
                color: ZervaPaper.statusPositive
                text: "在线"
            }
            ZervaStatusDot {
                anchors.verticalCenter: parent.verticalCenter
                color: ZervaPaper.statusWarning
                text: "等待审批"
            }
            StatusPill {
                anchors.verticalCenter: parent.verticalCenter
                text: "运行中"
                color: ZervaPaper.statusPositive
            }
            StatusPill {
                anchors.verticalCenter: parent.verticalCenter
                text: "失败"
                color: ZervaPaper.statusDanger
            }
            ZervaEmblemMark {
                width: 40
                height: 28
            }
        }
        Row {
            spacing: 16
            SurfaceCard {
                objectName: "galleryCard"
                width: 340
                elevated: true
                padding: 14
                Text {
                    textFormat: Text.PlainText
                    text: "卡片（带阴影）"
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(13)
                    font.weight: Font.DemiBold
                    color: ZervaPaper.ink
                }
                Item {
                    width: 1
                    height: 8
                }
                RichMarkdownText {
                    width: 312
                    raw: "支持 **粗体**、*斜体*、~~删除线~~、`代码` 与 [链接](https://example.com)。\n# 标题保持原样\n@image:</nonexistent/picture.png>"
                }
            }
            Column {
                spacing: 10
                width: 340
                ZervaTextField {
                    width: parent.width
                    placeholder: "网关地址"
                    text: root.fieldText
                    monospaced: true
                    onEdited: value => root.fieldText = value
                }
                ZervaTextField {
                    width: parent.width
                    placeholder: "访问令牌"
                    text: "secret-token"
                    isSecure: true
                }
                ZervaTextField {
                    width: parent.width
                    placeholder: "留空显示占位文字"
                }
                ZervaSearchBar {
                    width: parent.width
                    placeholder: "搜索会话"
                    text: root.searchText
                    onEdited: value => root.searchText = value
                }
                ZervaSegmentedPill {
                    items: [{
                            "value": "system",
                            "label": "跟随系统"
                        }, {
                            "value": "light",
                            "label": "浅色"
                        }, {
                            "value": "dark",
                            "label": "深色"
                        }]
                    selection: root.mode
                    onSelected: value => root.mode = value
                }
            }
        }
        ZervaSectionHeader {
            width: parent.width
            title: "Agent 图标"
        }
        Row {
            spacing: 12
            Repeater {
                model: ["claudeCode", "codex", "gemini", "opencode", "aider", "pylonAgent", "customAgent", "customAI"]
                delegate: AgentIconView {
                    required property string modelData
                    kind: modelData
                    size: 46
                }
            }
            AgentIconView {
                kind: "claudeCode"
                size: 20
            }
            AgentIconView {
                kind: "hermes"
                size: 18
            }
        }
    }
}
