pragma ComponentBehavior: Bound

import QtQuick
import Zerva

// "调度策略": the guard's header line and switch, and the account tiles while expanded or alerted.
Column {
    id: root
    required property var safety
    spacing: 12

    Item {
        width: parent.width
        height: 24
        Row {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10
            ZSymbol {
                anchors.verticalCenter: parent.verticalCenter
                name: "shield.lefthalf.filled"
                size: 13
                font.weight: Font.Medium
                color: root.safety.alert ? ZervaPaper.statusWarning : ZervaPaper.inkSoft
            }
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: "调度策略"
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(13.5)
                font.weight: Font.Medium
                color: ZervaPaper.ink
            }
            Text {
                objectName: "safetyStatus"
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: root.safety.statusText
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(11)
                color: ZervaPaper[root.safety.statusRole]
            }
        }
        Row {
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10
            ToggleSwitch {
                objectName: "guardSwitch"
                text: "调度策略"
                anchors.verticalCenter: parent.verticalCenter
                isOn: root.safety.guardEnabled
                onSwitched: value => root.safety.setGuardEnabled(value)
            }
            Item {
                objectName: "safetyExpand"
                width: 24
                height: 24
                ZSymbol {
                    anchors.centerIn: parent
                    name: root.safety.expanded ? "chevron.up" : "chevron.down"
                    size: 11
                    font.weight: Font.DemiBold
                    color: ZervaPaper.inkSoft
                }
                ZervaClickArea { text: root.safety.expanded ? "收起" : "展开"; anchors.fill: parent; onClicked: root.safety.toggleExpanded() }
            }
        }
    }

    ZervaHairline { width: parent.width; visible: root.safety.expanded }

    Grid {
        objectName: "safetyTiles"
        visible: root.safety.expanded
        width: parent.width
        columns: Math.max(1, Math.floor((width + 8) / 198))
        spacing: 8
        Repeater {
            model: root.safety.tiles
            delegate: Rectangle {
                id: tile
                required property var modelData
                width: Math.min(260, (root.width - 8 * 3) / 4)
                height: 44
                radius: 10
                color: ZervaPaper.fade(ZervaPaper.dark ? Qt.rgba(1, 1, 1, 0.08) : ZervaPaper.fade(ZervaPaper.ink, 0.05), 0.6)
                Rectangle {
                    x: 10
                    anchors.verticalCenter: parent.verticalCenter
                    width: 6
                    height: 6
                    radius: 3
                    color: ZervaPaper[tile.modelData.role]
                }
                Column {
                    x: 24
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 1
                    Text {
                        textFormat: Text.PlainText
                        text: tile.modelData.displayName
                        font.family: ZervaStyle.fontFamily
                        font.pointSize: ZervaStyle.pt(11)
                        font.weight: Font.Medium
                        color: ZervaPaper.ink
                    }
                    Text {
                        objectName: "safetyTileBadge"
                        textFormat: Text.PlainText
                        text: tile.modelData.label
                        font.family: ZervaStyle.fontFamily
                        font.pointSize: ZervaStyle.pt(10.5)
                        color: ZervaPaper.inkSoft
                    }
                }
                Text {
                    objectName: "tileReset"
                    textFormat: Text.PlainText
                    visible: tile.modelData.canReset
                    anchors.right: parent.right
                    anchors.rightMargin: 10
                    anchors.verticalCenter: parent.verticalCenter
                    text: "恢复"
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(10.5)
                    font.weight: Font.DemiBold
                    color: ZervaPaper.statusWarning
                    ZervaClickArea { text: "恢复"; anchors.fill: parent; onClicked: root.safety.resetBucket(tile.modelData.bucket) }
                }
            }
        }
    }
}
