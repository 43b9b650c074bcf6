pragma ComponentBehavior: Bound

import QtQuick
import Zerva

// "运行参数": the kind's run settings, each written at once (and so sent to the phones).
SurfaceCard {
    id: root
    objectName: "settingsCard"
    required property var settings
    required property var menuHost
    visible: settings.hasRows
    padding: 18

    Column {
        width: parent.width
        spacing: 12
        Item {
            width: parent.width
            height: title.implicitHeight
            AgentCardTitle { id: title; text: "运行参数" }
            Text {
                textFormat: Text.PlainText
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: "实时同步至手机端"
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(10.5)
                color: ZervaPaper.inkSoft
            }
        }
        Repeater {
            model: root.settings.rows
            delegate: Item {
                id: row
                required property var modelData
                objectName: "settingRow"
                property string key: modelData.key
                width: parent ? parent.width : 0
                height: modelData.control === "toggle" ? toggleRow.implicitHeight
                      : modelData.control === "segmented" ? segmentedRow.implicitHeight : menuRow.implicitHeight

                AgentLabeledRow {
                    id: segmentedRow
                    visible: row.modelData.control === "segmented"
                    title: row.modelData.label
                    ZervaSegmentedPill {
                        objectName: "settingPill"
                        width: Math.min(280, implicitWidth)
                        items: row.modelData.options
                        selection: row.modelData.value
                        onSelected: (value) => root.settings.setValue(row.key, value)
                    }
                }
                AgentLabeledRow {
                    id: menuRow
                    visible: row.modelData.control === "menu"
                    title: row.modelData.label
                    description: row.modelData.description
                    AgentMenuPicker {
                        objectName: "settingPicker"
                        width: 240
                        menuHost: root.menuHost
                        options: row.modelData.options
                        value: row.modelData.value
                        onChosen: (value) => root.settings.setValue(row.key, value)
                    }
                }
                AgentSwitchRow {
                    id: toggleRow
                    visible: row.modelData.control === "toggle"
                    width: parent.width
                    title: row.modelData.label
                    description: row.modelData.description
                    checked: row.modelData.checked
                    onToggled: (value) => root.settings.setValue(row.key, value ? "true" : "false")
                }
            }
        }
    }
}
