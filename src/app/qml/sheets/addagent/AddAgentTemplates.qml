pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// 开放模板: the search field and one row per manifest that passes it, with "启用" or "已启用".
Item {
    id: root
    required property AddAgentSheetPresenter sheet

    ZervaSearchBar {
        id: search
        objectName: "templateFilter"
        width: parent.width
        placeholder: "筛选公开 CLI / ACP Agent 模板…"
        text: root.sheet.templateFilter
        onEdited: text => root.sheet.templateFilter = text
    }
    ListView {
        objectName: "templateList"
        anchors.top: search.bottom
        anchors.topMargin: 10
        width: parent.width
        height: parent.height - search.height - 10
        clip: true
        spacing: 10
        boundsBehavior: Flickable.StopAtBounds
        model: root.sheet.templateRows
        delegate: SurfaceCard {
            id: row
            required property var modelData
            objectName: "templateRow"
            width: ListView.view ? ListView.view.width : 0
            padding: 0
            Item {
                width: parent.width
                height: 54
                Item {
                    id: icon
                    x: 14
                    anchors.verticalCenter: parent.verticalCenter
                    width: 32
                    height: 32
                    AgentIconView {
                        visible: row.modelData.iconKind !== ""
                        kind: row.modelData.iconKind
                        size: 32
                    }
                    Rectangle {
                        visible: row.modelData.iconKind === ""
                        anchors.fill: parent
                        radius: 8
                        color: ZervaPaper.dark ? Qt.rgba(1, 1, 1, 0.08) : ZervaPaper.fade(ZervaPaper.ink, 0.05)
                        ZSymbol {
                            anchors.centerIn: parent
                            name: "terminal"
                            size: 14
                            font.weight: Font.Medium
                            color: ZervaPaper.inkSoft
                        }
                    }
                }
                Column {
                    anchors.left: icon.right
                    anchors.leftMargin: 12
                    anchors.right: action.left
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 2.5
                    Text {
                        textFormat: Text.PlainText
                        text: row.modelData.name
                        font.family: ZervaStyle.fontFamily
                        font.pointSize: ZervaStyle.pt(13.5)
                        font.weight: Font.DemiBold
                        color: ZervaPaper.ink
                    }
                    Text {
                        textFormat: Text.PlainText
                        width: parent.width
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        text: row.modelData.detected ? "本机已安装 · " + row.modelData.tagline : row.modelData.tagline
                        font.family: ZervaStyle.fontFamily
                        font.pointSize: ZervaStyle.pt(11)
                        color: row.modelData.detected ? ZervaPaper.statusPositive : ZervaPaper.inkSoft
                    }
                }
                Item {
                    id: action
                    anchors.right: parent.right
                    anchors.rightMargin: 14
                    anchors.verticalCenter: parent.verticalCenter
                    width: row.modelData.enabled ? enabledButton.implicitWidth : enableButton.implicitWidth
                    height: Math.max(enabledButton.implicitHeight, enableButton.implicitHeight)
                    ZervaSecondaryButton {
                        id: enabledButton
                        objectName: "templateEnabled"
                        visible: row.modelData.enabled
                        title: "已启用"
                        onClicked: root.sheet.openEnabledTemplate(row.modelData.id)
                    }
                    ZervaPrimaryButton {
                        id: enableButton
                        objectName: "templateEnable"
                        visible: !row.modelData.enabled
                        title: "启用"
                        onClicked: root.sheet.enableTemplate(row.modelData.id)
                    }
                }
            }
        }
    }
}
