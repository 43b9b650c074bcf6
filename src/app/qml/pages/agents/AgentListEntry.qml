import QtQuick
import Zerva

// One entry of the list column: a group title, the expander of the group not installed here, or a row.
Item {
    id: root
    required property var modelData
    required property int index
    required property var presenter
    readonly property string type: modelData.type
    readonly property bool selected: type === "row" && modelData.selected

    objectName: type === "row" ? "agentRow" : type === "title" ? "groupTitle" : "uninstalledExpander"
    // Groups stand 14 points apart: a title or expander after the first entry carries the extra space.
    readonly property real gap: type !== "row" && index > 0 ? 11 : 0
    height: gap + (type === "row" ? 41 : type === "title" ? 18 : 24)

    Text {
        objectName: "groupTitleText"
        textFormat: Text.PlainText
        visible: root.type === "title"
        x: 9
        y: root.gap
        text: root.modelData.text ?? ""
        font.family: ZervaStyle.fontFamily
        font.pointSize: ZervaStyle.pt(10.5)
        font.weight: Font.Medium
        color: ZervaPaper.inkSoft
    }

    Item {
        visible: root.type === "expander"
        y: root.gap
        width: parent.width
        height: 24
        Text {
            objectName: "expanderText"
            textFormat: Text.PlainText
            x: 9
            anchors.verticalCenter: parent.verticalCenter
            text: root.modelData.text ?? ""
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(10.5)
            font.weight: Font.Medium
            color: ZervaPaper.inkSoft
        }
        ZSymbol {
            objectName: "expanderChevron"
            anchors.right: parent.right
            anchors.rightMargin: 9
            anchors.verticalCenter: parent.verticalCenter
            name: root.modelData.expanded ? "chevron.up" : "chevron.down"
            size: 9.5
            font.weight: Font.DemiBold
            color: ZervaPaper.inkSoft
        }
        ZervaClickArea {
            text: root.modelData.text ?? ""
            arrowKeys: true
            anchors.fill: parent
            onClicked: root.presenter.toggleUninstalled()
        }
    }

    Item {
        visible: root.type === "row"
        width: parent.width
        height: 41
        Rectangle {
            objectName: "rowSelection"
            anchors.fill: parent
            visible: root.selected
            radius: 9
            color: ZervaPaper.fade(ZervaPaper.surface, ZervaPaper.dark ? 0.9 : 0.98)
            border.width: 0.6
            border.color: ZervaPaper.dark ? Qt.rgba(1, 1, 1, 0.08) : ZervaPaper.fade(ZervaPaper.ink, 0.08)
        }
        AgentIconView {
            x: 10
            anchors.verticalCenter: parent.verticalCenter
            kind: root.modelData.kind ?? ""
            size: 26
        }
        Column {
            x: 46
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 46 - 24
            spacing: 1.5
            Text {
                objectName: "rowName"
                width: parent.width
                elide: Text.ElideRight
                textFormat: Text.PlainText
                text: root.modelData.displayName ?? ""
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(13)
                font.weight: root.selected ? Font.DemiBold : Font.Medium
                color: ZervaPaper.ink
            }
            Text {
                objectName: "rowSubtitle"
                width: parent.width
                elide: Text.ElideRight
                textFormat: Text.PlainText
                text: root.modelData.subtitle ?? ""
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(10.5)
                color: root.modelData.warning ? ZervaPaper.statusWarning : ZervaPaper.inkSoft
            }
        }
        Rectangle {
            objectName: "rowDot"
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            width: 6
            height: 6
            radius: 3
            readonly property string role: root.modelData.dot ?? "none"
            color: role === "positive" ? ZervaPaper.statusPositive
                 : role === "warning" ? ZervaPaper.statusWarning
                 : role === "soft" ? ZervaPaper.fade(ZervaPaper.inkSoft, 0.4) : "transparent"
        }
        ZervaClickArea {
            text: root.modelData.displayName ?? ""
            arrowKeys: true
            anchors.fill: parent
            onClicked: root.presenter.selectAgent(root.modelData.id)
        }
    }
}
