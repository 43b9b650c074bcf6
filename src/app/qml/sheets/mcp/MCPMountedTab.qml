pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// 已挂载: the preset chips, the mounted servers (or the empty card) and the tool-call output.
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
        Text {
            textFormat: Text.PlainText
            text: "开源快捷预设（一键挂载并拉取工具）"
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(11)
            font.weight: Font.DemiBold
            color: ZervaPaper.inkSoft
        }
        Flickable {
            width: parent.width
            height: presets.implicitHeight
            contentWidth: presets.implicitWidth
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            Row {
                id: presets
                spacing: 8
                Repeater {
                    model: root.sheet.presets
                    delegate: Rectangle {
                        id: preset
                        required property var modelData
                        objectName: "presetChip"
                        width: presetRow.implicitWidth + 20
                        height: presetRow.implicitHeight + 12
                        radius: height / 2
                        color: ZervaPaper.surface
                        border.width: 0.6
                        border.color: ZervaStyle.hairline(ZervaPaper.dark)
                        Row {
                            id: presetRow
                            anchors.centerIn: parent
                            spacing: 6
                            ZSymbol {
                                anchors.verticalCenter: parent.verticalCenter
                                name: "plus.circle.fill"
                                size: 12
                                color: ZervaPaper.accent
                            }
                            Text {
                                textFormat: Text.PlainText
                                text: preset.modelData.name
                                font.family: ZervaStyle.fontFamily
                                font.pointSize: ZervaStyle.pt(11)
                                font.weight: Font.Medium
                                color: ZervaPaper.ink
                            }
                        }
                        ZervaClickArea {
                            text: preset.modelData.name
                            anchors.fill: parent
                            onClicked: root.sheet.mountPreset(preset.modelData.id)
                        }
                    }
                }
            }
        }
        SurfaceCard {
            objectName: "mcpEmpty"
            visible: root.sheet.serverRows.length === 0
            width: parent.width
            padding: 20
            Column {
                width: parent.width
                spacing: 8
                Text {
                    textFormat: Text.PlainText
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: "暂未挂载 MCP 工具服务"
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(12.5)
                    font.weight: Font.DemiBold
                    color: ZervaPaper.ink
                }
                Text {
                    textFormat: Text.PlainText
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: "点击上方开源预设或切换至「+ 挂载工具服务」接入本机 npx / uvx stdio 或 HTTP SSE MCP 服务。"
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(11)
                    color: ZervaPaper.inkSoft
                }
            }
        }
        Repeater {
            model: root.sheet.serverRows
            delegate: MCPServerCard {
                required property var modelData
                objectName: "serverCard"
                width: column.width
                sheet: root.sheet
                server: modelData
            }
        }
        SurfaceCard {
            objectName: "toolOutputPanel"
            visible: root.sheet.toolOutput !== ""
            width: parent.width
            padding: 12
            Column {
                width: parent.width
                spacing: 6
                Item {
                    width: parent.width
                    height: closeOutput.implicitHeight
                    Text {
                        textFormat: Text.PlainText
                        text: "MCP tools/call 调试输出"
                        font.family: ZervaStyle.fontFamily
                        font.pointSize: ZervaStyle.pt(11)
                        font.weight: Font.DemiBold
                        color: ZervaPaper.accent
                    }
                    Text {
                        id: closeOutput
                        objectName: "toolOutputClose"
                        textFormat: Text.PlainText
                        anchors.right: parent.right
                        text: "关闭"
                        font.family: ZervaStyle.fontFamily
                        font.pointSize: ZervaStyle.pt(11)
                        color: ZervaPaper.accent
                        ZervaClickArea {
                            text: "关闭"
                            anchors.fill: parent
                            onClicked: root.sheet.closeToolOutput()
                        }
                    }
                }
                TextEdit {
                    objectName: "toolOutput"
                    textFormat: TextEdit.PlainText
                    width: parent.width
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    text: root.sheet.toolOutput
                    font.family: ZervaStyle.monoFamily
                    font.pointSize: ZervaStyle.pt(11)
                    color: ZervaPaper.ink
                }
            }
        }
    }
}
