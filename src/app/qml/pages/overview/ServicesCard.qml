pragma ComponentBehavior: Bound

import QtQuick
import Zerva

// "本机 Agents": the agents switched on or found here, each with its switch; a row opens the agents page.
Column {
    id: root
    required property var services
    spacing: 10

    ZervaSectionHeader {
        width: parent.width
        title: "本机 Agents"
        detail: root.services.headerDetail !== "" ? root.services.headerDetail : undefined
        Text {
            objectName: "scanButton"
            textFormat: Text.PlainText
            visible: !root.services.scanning
            text: "扫描"
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(11)
            font.weight: Font.Medium
            color: ZervaPaper.inkSoft
            ZervaClickArea { text: "扫描"; anchors.fill: parent; onClicked: root.services.scan() }
        }
        Text {
            objectName: "scanProgress"
            textFormat: Text.PlainText
            visible: root.services.scanning
            text: "扫描中…"
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(11)
            color: ZervaPaper.fade(ZervaPaper.inkSoft, 0.6)
        }
        Text {
            objectName: "addAgentButton"
            textFormat: Text.PlainText
            leftPadding: 6
            text: "添加"
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(11)
            font.weight: Font.Medium
            color: ZervaPaper.accent
            ZervaClickArea { text: "添加"; anchors.fill: parent; onClicked: root.services.addAgent() }
        }
        Item {
            objectName: "manageAllButton"
            implicitWidth: manageRow.implicitWidth
            implicitHeight: manageRow.implicitHeight
            Row {
            id: manageRow
            leftPadding: 6
            spacing: 3
            Text {
                textFormat: Text.PlainText
                text: "管理全部"
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(11)
                font.weight: Font.Medium
                color: ZervaPaper.inkSoft
            }
            ZSymbol {
                anchors.verticalCenter: parent.verticalCenter
                name: "chevron.right"
                size: 9
                font.weight: Font.DemiBold
                color: ZervaPaper.inkSoft
            }
            }
            ZervaClickArea { text: "管理全部"; anchors.fill: parent; onClicked: root.services.manageAll() }
        }
    }

    SurfaceCard {
        objectName: "servicesCard"
        width: parent.width
        padding: 0
        Text {
            objectName: "servicesEmpty"
            textFormat: Text.PlainText
            visible: root.services.rows.length === 0
            width: parent.width
            padding: 16
            wrapMode: Text.Wrap
            text: "尚未检测到已安装的本机服务，点击右上角「添加」或「管理全部」配置。"
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(11)
            color: ZervaPaper.inkSoft
        }
        Repeater {
            model: root.services.rows
            delegate: Item {
                id: row
                required property var modelData
                required property int index
                objectName: "serviceRow"
                width: parent ? parent.width : 0
                height: 46

                AgentIconView {
                    x: 16
                    anchors.verticalCenter: parent.verticalCenter
                    kind: row.modelData.kind
                    size: 26
                }
                Column {
                    x: 53
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - 53 - 70
                    spacing: 1.5
                    Text {
                        objectName: "serviceName"
                        textFormat: Text.PlainText
                        width: parent.width
                        elide: Text.ElideRight
                        text: row.modelData.displayName
                        font.family: ZervaStyle.fontFamily
                        font.pointSize: ZervaStyle.pt(13.5)
                        font.weight: Font.Medium
                        color: row.modelData.enabled ? ZervaPaper.ink : ZervaPaper.inkSoft
                    }
                    Text {
                        textFormat: Text.PlainText
                        visible: row.modelData.subtitle !== ""
                        width: parent.width
                        elide: Text.ElideRight
                        text: row.modelData.subtitle
                        font.family: ZervaStyle.fontFamily
                        font.pointSize: ZervaStyle.pt(10.5)
                        color: ZervaPaper.fade(ZervaPaper.inkSoft, 0.85)
                    }
                }
                ZervaClickArea {
                    text: row.modelData.displayName
                    arrowKeys: true
                    anchors.fill: parent
                    onClicked: root.services.openAgent(row.modelData.id)
                }
                ToggleSwitch {
                    objectName: "serviceSwitch"
                    text: row.modelData.displayName
                    anchors.right: parent.right
                    anchors.rightMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    isOn: row.modelData.enabled
                    onSwitched: value => root.services.setEnabled(row.modelData.id, value)
                }
                ZervaHairline {
                    x: 53
                    anchors.bottom: parent.bottom
                    width: parent.width - 53 - 16
                    visible: row.index < root.services.rows.length - 1
                }
            }
        }
    }
}
