pragma ComponentBehavior: Bound

import QtQuick
import Zerva

// "开发者选项": the adapter mode, executable, shell or argument template and the process environment.
SurfaceCard {
    id: root
    objectName: "driverCard"
    required property var driver
    required property var menuHost
    padding: 16

    Column {
        width: parent.width
        spacing: 12

        Item {
            objectName: "driverHeader"
            width: parent.width
            height: 22
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: "开发者选项"
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(13.5)
                font.weight: Font.Medium
                color: ZervaPaper.ink
            }
            Row {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                Text {
                    objectName: "driverModeLabel"
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.driver.modeLabel
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(11)
                    color: ZervaPaper.inkSoft
                }
                ZSymbol {
                    anchors.verticalCenter: parent.verticalCenter
                    name: root.driver.expanded ? "chevron.up" : "chevron.down"
                    size: 11
                    font.weight: Font.DemiBold
                    color: ZervaPaper.inkSoft
                }
            }
            ZervaClickArea {
                text: "开发者选项"
                anchors.fill: parent
                onClicked: root.driver.toggleExpanded()
            }
        }

        Column {
            objectName: "driverDetails"
            visible: root.driver.expanded
            width: parent.width
            spacing: 12

            ZervaHairline { width: parent.width }
            AgentLabeledRow {
                title: "适配协议"
                AgentMenuPicker {
                    objectName: "modePicker"
                    width: 280
                    menuHost: root.menuHost
                    options: root.driver.modes
                    value: root.driver.modeValue
                    onChosen: (value) => root.driver.setMode(value)
                }
            }
            Column {
                objectName: "executableSection"
                visible: root.driver.showExecutable
                width: parent.width
                spacing: 12

                AgentLabeledRow {
                    title: "可执行路径"
                    ZervaTextField {
                        objectName: "binaryField"
                        width: 300
                        monospaced: true
                        placeholder: "/usr/local/bin/agent 或命令名"
                        text: root.driver.binaryPath
                        onEdited: (value) => root.driver.setBinaryPath(value)
                    }
                    ZervaSecondaryButton {
                        objectName: "pickBinaryButton"
                        title: "选择…"
                        onClicked: root.driver.pickBinary()
                    }
                }
                AgentLabeledRow {
                    objectName: "shellTemplateRow"
                    visible: root.driver.isShellTemplate
                    title: "Shell 模板"
                    ZervaTextField {
                        objectName: "shellTemplateField"
                        width: 380
                        monospaced: true
                        placeholder: "my-agent --cwd {{cwd}} -p {{prompt}}"
                        text: root.driver.commandTemplate
                        onEdited: (value) => root.driver.setCommandTemplate(value)
                    }
                }
                AgentLabeledRow {
                    objectName: "argsTemplateRow"
                    visible: !root.driver.isShellTemplate
                    title: "参数模板"
                    ZervaTextField {
                        objectName: "argsField"
                        width: 380
                        monospaced: true
                        placeholder: "例如 -p {{prompt}} --model {{model}}"
                        text: root.driver.argsText
                        onEdited: (value) => root.driver.setArgsText(value)
                    }
                }
                ZervaHairline { width: parent.width }
                Column {
                    width: parent.width
                    spacing: 8
                    Text {
                        textFormat: Text.PlainText
                        text: "工作区环境变量（传给子进程）"
                        font.family: ZervaStyle.fontFamily
                        font.pointSize: ZervaStyle.pt(11)
                        font.weight: Font.DemiBold
                        color: ZervaPaper.ink
                    }
                    Repeater {
                        model: root.driver.envRows
                        delegate: Row {
                            id: envRow
                            required property var row
                            objectName: "envRow"
                            spacing: 8
                            Text {
                                objectName: "envKey"
                                width: 150
                                anchors.verticalCenter: parent.verticalCenter
                                elide: Text.ElideRight
                                textFormat: Text.PlainText
                                text: envRow.row.key
                                font.family: ZervaStyle.monoFamily
                                font.pointSize: ZervaStyle.pt(11.5)
                                font.weight: Font.DemiBold
                                color: ZervaPaper.ink
                            }
                            ZervaTextField {
                                objectName: "envValue"
                                width: 260
                                monospaced: true
                                isSecure: envRow.row.secret
                                placeholder: "VALUE"
                                text: envRow.row.value
                                onEdited: (value) => root.driver.setEnvValue(envRow.row.key, value)
                            }
                            Item {
                                objectName: "envRemove"
                                width: 22
                                height: 22
                                anchors.verticalCenter: parent.verticalCenter
                                ZSymbol {
                                    anchors.centerIn: parent
                                    name: "trash"
                                    size: 11
                                    color: ZervaPaper.statusDanger
                                }
                                ZervaClickArea {
                                    text: "删除"
                                    anchors.fill: parent
                                    onClicked: root.driver.removeEnv(envRow.row.key)
                                }
                            }
                        }
                    }
                    Row {
                        spacing: 8
                        ZervaTextField {
                            objectName: "newEnvKeyField"
                            width: 150
                            monospaced: true
                            placeholder: "新变量名 KEY"
                            text: root.driver.newEnvKey
                            onEdited: (value) => root.driver.newEnvKey = value
                        }
                        ZervaTextField {
                            objectName: "newEnvValueField"
                            width: 260
                            monospaced: true
                            isSecure: root.driver.newEnvSecret
                            placeholder: "变量值 VALUE"
                            text: root.driver.newEnvVal
                            onEdited: (value) => root.driver.newEnvVal = value
                        }
                        ZervaSecondaryButton {
                            objectName: "addEnvButton"
                            title: "添加"
                            symbol: "plus"
                            isDisabled: !root.driver.canAddEnv
                            onClicked: root.driver.addEnv()
                        }
                    }
                }
            }
        }
    }
}
