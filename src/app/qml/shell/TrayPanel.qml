pragma ComponentBehavior: Bound

import QtQuick
import Zerva

// The tray icon's panel (288 wide): gateway status and switch, live work with the emergency stop, the first
// six local agents with their switches, four actions and the quit button. Decisions live in `model`.
Item {
    id: root
    objectName: "trayPanel"
    required property var model
    property bool dark: false
    width: 288
    implicitHeight: column.height + 28
    height: implicitHeight

    Rectangle {
        anchors.fill: parent
        color: ZervaStyle.cardFill(ZervaPaper.dark)
        radius: 10
        border.width: 0.5
        border.color: ZervaStyle.hairline(ZervaPaper.dark)
    }

    Column {
        id: column
        x: 14
        y: 14
        width: parent.width - 28
        spacing: 12

        Item {
            width: parent.width
            height: 30
            Row {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 10
                ZervaEmblemMark { width: 28; height: 28 }
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 1.5
                    Text {
                        objectName: "machineName"
                        textFormat: Text.PlainText
                        width: 180
                        elide: Text.ElideRight
                        text: root.model.machineName
                        color: ZervaPaper.ink
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                    }
                    Row {
                        spacing: 5
                        Rectangle {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 6; height: 6; radius: 3
                            color: root.model.serverRunning ? ZervaPaper.statusPositive : ZervaPaper.statusWarning
                        }
                        Text { textFormat: Text.PlainText; text: root.model.statusText; color: ZervaPaper.inkSoft; font.pixelSize: 11 }
                    }
                }
            }
            ToggleSwitch {
                objectName: "gatewaySwitch"
                text: "网关服务"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                isOn: root.model.serverRunning
                onSwitched: value => root.model.setServerSwitch(value)
            }
        }

        Rectangle {
            objectName: "liveStrip"
            visible: root.model.liveWorkCount > 0
            width: parent.width
            height: 36
            radius: 10
            color: ZervaPaper.fade(ZervaPaper.statusDanger, root.dark ? 0.16 : 0.08)
            Row {
                anchors.verticalCenter: parent.verticalCenter
                x: 10
                spacing: 8
                Rectangle { anchors.verticalCenter: parent.verticalCenter; width: 6; height: 6; radius: 3; color: ZervaPaper.statusPositive }
                Text { textFormat: Text.PlainText; text: root.model.liveText; color: ZervaPaper.ink; font.pixelSize: 12; font.weight: Font.Medium }
            }
            Rectangle {
                objectName: "emergencyStop"
                anchors.right: parent.right
                anchors.rightMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                width: stopLabel.implicitWidth + 16
                height: stopLabel.implicitHeight + 7
                radius: height / 2
                color: ZervaPaper.statusDanger
                Text { id: stopLabel; textFormat: Text.PlainText; anchors.centerIn: parent; text: "紧急停止"; color: "white"; font.pixelSize: 11; font.weight: Font.DemiBold }
                ZervaClickArea { text: "紧急停止"; anchors.fill: parent; onClicked: root.model.emergencyStop() }
            }
        }

        ZervaHairline { width: parent.width }

        Column {
            width: parent.width
            spacing: 6
            Item {
                width: parent.width
                height: 14
                Text { textFormat: Text.PlainText; text: "本机 Agents"; color: ZervaPaper.inkSoft; font.pixelSize: 11; font.weight: Font.DemiBold }
                Text {
                    objectName: "enabledCount"
                    textFormat: Text.PlainText
                    anchors.right: parent.right
                    text: root.model.enabledText
                    color: ZervaPaper.inkSoft
                    font.pixelSize: 11
                }
            }
            Repeater {
                model: root.model.agents
                delegate: Item {
                    id: agentRow
                    required property var modelData
                    objectName: "agent-" + modelData.id
                    width: parent ? parent.width : 0
                    height: 22
                    Row {
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 8
                        AgentIconView {
                            anchors.verticalCenter: parent.verticalCenter
                            kind: agentRow.modelData.kind
                            size: 18
                        }
                        Text {
                            textFormat: Text.PlainText
                            anchors.verticalCenter: parent.verticalCenter
                            text: agentRow.modelData.displayName
                            color: agentRow.modelData.enabled ? ZervaPaper.ink : ZervaPaper.inkSoft
                            font.pixelSize: 12
                            font.weight: agentRow.modelData.enabled ? Font.Medium : Font.Normal
                        }
                    }
                    ToggleSwitch {
                        objectName: "agentSwitch-" + agentRow.modelData.id
                        text: agentRow.modelData.displayName
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        isOn: agentRow.modelData.enabled
                        onSwitched: value => root.model.setAgentEnabled(agentRow.modelData.id, value)
                    }
                }
            }
            Text {
                objectName: "noAgents"
                textFormat: Text.PlainText
                visible: root.model.agents.length === 0
                topPadding: 4
                bottomPadding: 4
                text: "暂未检测到本机工具"
                color: ZervaPaper.inkSoft
                font.pixelSize: 12
            }
        }

        ZervaHairline { width: parent.width }

        Column {
            width: parent.width
            spacing: 4
            Repeater {
                model: [
                    { "key": "open", "title": "打开 Zerva", "icon": "macwindow" },
                    { "key": "pairing", "title": "配对手机二维码", "icon": "qrcode" },
                    { "key": "copy", "title": root.model.copyTitle, "icon": root.model.copyIcon },
                    { "key": "rescan", "title": root.model.rescanTitle, "icon": "arrow.clockwise" }
                ]
                delegate: Item {
                    id: actionRow
                    required property var modelData
                    objectName: "action-" + modelData.key
                    width: parent ? parent.width : 0
                    height: 28
                    Row {
                        anchors.verticalCenter: parent.verticalCenter
                        x: 8
                        spacing: 8
                        ZSymbol { width: 16; name: actionRow.modelData.icon; size: 12; color: ZervaPaper.inkSoft }
                        Text { textFormat: Text.PlainText; text: actionRow.modelData.title; color: ZervaPaper.ink; font.pixelSize: 12 }
                    }
                    ZervaClickArea {
                        text: actionRow.modelData.title
                        arrowKeys: true
                        anchors.fill: parent
                        onClicked: {
                            switch (actionRow.modelData.key) {
                            case "open": root.model.openWindow(); break
                            case "pairing": root.model.showPairing(); break
                            case "copy": root.model.copyLink(); break
                            case "rescan": root.model.rescan(); break
                            }
                        }
                    }
                }
            }
        }

        ZervaHairline { width: parent.width }

        Item {
            width: parent.width
            height: 16
            Text {
                objectName: "quit"
                textFormat: Text.PlainText
                text: "退出 Zerva"
                color: ZervaPaper.inkSoft
                font.pixelSize: 12
                ZervaClickArea { text: "退出 Zerva"; anchors.fill: parent; onClicked: root.model.quit() }
            }
            Text {
                textFormat: Text.PlainText
                anchors.right: parent.right
                text: "v" + String(Qt.application.version)
                color: ZervaPaper.fade(ZervaPaper.inkSoft, 0.65)
                font.pixelSize: 11
            }
        }
    }
}
