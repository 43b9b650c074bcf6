pragma ComponentBehavior: Bound

import QtQuick
import Zerva

// "运行节点": where the agent's turns run; a click makes a target active.
SurfaceCard {
    id: root
    objectName: "targetsCard"
    required property var targets
    visible: targets.visible
    padding: 18

    Column {
        width: parent.width
        spacing: 10
        Item {
            width: parent.width
            height: title.implicitHeight
            AgentCardTitle { id: title; text: "运行节点" }
            Text {
                objectName: "refreshTargetsButton"
                textFormat: Text.PlainText
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: "刷新"
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(11)
                color: ZervaPaper.accent
                ZervaClickArea { text: "刷新"; anchors.fill: parent; onClicked: root.targets.refreshTargets() }
            }
        }
        Repeater {
            model: root.targets.rows
            delegate: Rectangle {
                id: row
                required property var modelData
                objectName: "targetRow"
                property bool active: modelData.active
                width: parent ? parent.width : 0
                height: lines.implicitHeight + 14
                radius: 10
                color: active ? (ZervaPaper.dark ? Qt.rgba(1, 1, 1, 0.08) : ZervaPaper.fade(ZervaPaper.accent, 0.1))
                              : ZervaPaper.fade(ZervaPaper.dark ? Qt.rgba(1, 1, 1, 1) : ZervaPaper.ink, ZervaPaper.dark ? 0.08 * 0.55 : 0.05 * 0.55)
                ZSymbol {
                    id: mark
                    objectName: "targetMark"
                    x: 10
                    anchors.verticalCenter: parent.verticalCenter
                    name: row.active ? "checkmark.circle.fill" : "circle"
                    size: 14
                    color: row.active ? ZervaPaper.accent : ZervaPaper.fade(ZervaPaper.inkSoft, 0.5)
                }
                Column {
                    id: lines
                    x: mark.x + mark.width + 10
                    y: 7
                    width: parent.width - x - 10
                    spacing: 2
                    Row {
                        spacing: 6
                        Text {
                            objectName: "targetLabel"
                            textFormat: Text.PlainText
                            text: row.modelData.label
                            font.family: ZervaStyle.fontFamily
                            font.pointSize: ZervaStyle.pt(12)
                            font.weight: row.active ? Font.DemiBold : Font.Normal
                            color: ZervaPaper.ink
                        }
                        Text {
                            objectName: "targetBadge"
                            textFormat: Text.PlainText
                            anchors.verticalCenter: parent.verticalCenter
                            text: row.modelData.badge
                            font.family: ZervaStyle.fontFamily
                            font.pointSize: ZervaStyle.pt(10.5)
                            color: ZervaPaper.inkSoft
                        }
                    }
                    Text {
                        objectName: "targetDetail"
                        visible: text.length > 0
                        width: parent.width
                        elide: Text.ElideRight
                        textFormat: Text.PlainText
                        text: row.modelData.detail
                        font.family: ZervaStyle.monoFamily
                        font.pointSize: ZervaStyle.pt(11)
                        color: ZervaPaper.inkSoft
                    }
                    Text {
                        objectName: "targetProblem"
                        visible: text.length > 0
                        width: parent.width
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                        text: row.modelData.problem
                        font.family: ZervaStyle.fontFamily
                        font.pointSize: ZervaStyle.pt(10.5)
                        color: ZervaPaper.statusDanger
                    }
                }
                ZervaClickArea {
                    text: row.modelData.label
                    arrowKeys: true
                    anchors.fill: parent
                    onClicked: root.targets.choose(row.modelData.id)
                }
            }
        }
    }
}
