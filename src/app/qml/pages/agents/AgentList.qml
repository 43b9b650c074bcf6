pragma ComponentBehavior: Bound

import QtQuick
import Zerva

// The list column: "Agents" with the add, MCP and rescan buttons, then the groups of agents.
Rectangle {
    id: root
    required property var presenter
    color: ZervaPaper.fade(ZervaPaper.paper, ZervaPaper.dark ? 0.45 : 0.55)

    Row {
        id: header
        x: 14
        y: 12
        width: parent.width - 28
        height: 24
        spacing: 6
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 3 * 24 - 3 * 6
            text: "Agents"
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(14)
            font.weight: Font.DemiBold
            color: ZervaPaper.ink
        }
        Repeater {
            model: [
                { "name": "addAgentButton", "symbol": "plus", "size": 12.5, "tip": "添加 Agent" },
                { "name": "mcpToolsButton", "symbol": "wrench.and.screwdriver", "size": 11.5, "tip": "MCP 工具" },
                { "name": "rescanButton", "symbol": "arrow.clockwise", "size": 11.5, "tip": "重新扫描" }
            ]
            delegate: Item {
                id: button
                required property var modelData
                required property int index
                objectName: modelData.name
                property string tooltip: modelData.tip
                width: 24
                height: 24
                ZSymbol {
                    anchors.centerIn: parent
                    name: button.modelData.symbol
                    size: button.modelData.size
                    font.weight: Font.Medium
                    color: ZervaPaper.inkSoft
                }
                ZervaClickArea {
                    text: button.modelData.tip
                    anchors.fill: parent
                    onClicked: {
                        if (button.index === 0)
                            root.presenter.addAgent();
                        else if (button.index === 1)
                            root.presenter.openMCPTools();
                        else
                            root.presenter.rescan();
                    }
                }
            }
        }
    }
    ZervaHairline {
        id: line
        y: header.y + header.height + 12
        width: parent.width
    }
    Flickable {
        id: scroller
        y: line.y + line.height
        width: parent.width
        height: parent.height - y
        contentWidth: width
        contentHeight: groups.implicitHeight + 20
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: groups
            x: 10
            y: 10
            width: scroller.width - 20
            spacing: 3
            Repeater {
                model: root.presenter.listEntries
                delegate: AgentListEntry {
                    width: groups.width
                    presenter: root.presenter
                }
            }
        }
    }
}
