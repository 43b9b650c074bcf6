pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Zerva

// 运行日志: the in-memory log, newest first, with a level and a text filter, copying of the shown entries
// and emptying. A fresh log model per opening, so the filters start empty.
Item {
    id: root
    required property var vm
    property bool dark: false
    signal closeRequested()

    // The log's filters and steps; a child of this sheet, so each opening starts afresh.
    readonly property var log: ZervaActivity.runLog(root.vm, root)

    ZervaPaperBackground { anchors.fill: parent }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 13
            Layout.bottomMargin: 13
            spacing: 10
            Text {
                textFormat: Text.PlainText
                text: "运行日志"
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(16)
                font.weight: Font.DemiBold
                color: ZervaPaper.ink
            }
            ZervaSegmentedPill {
                objectName: "levelFilter"
                Layout.preferredWidth: 210
                items: root.log.levelChoices
                selection: root.log.levelFilter
                onSelected: value => root.log.levelFilter = value
            }
            Item { Layout.fillWidth: true }
            ZervaSearchBar {
                objectName: "logFilter"
                Layout.preferredWidth: 170
                placeholder: "筛选日志…"
                text: root.log.filterText
                onEdited: text => root.log.filterText = text
            }
            ZervaSecondaryButton {
                objectName: "copyLogs"
                title: root.log.copiedLogs ? "已复制" : "复制"
                symbol: root.log.copiedLogs ? "checkmark" : "doc.on.doc"
                isDisabled: !root.log.canCopy
                onClicked: root.log.copy()
            }
            ZervaSecondaryButton {
                objectName: "clearLogs"
                title: "清空"
                isDisabled: !root.log.canClear
                onClicked: root.log.clear()
            }
            ZervaPrimaryButton {
                objectName: "closeLogs"
                title: "关闭"
                onClicked: root.closeRequested()
            }
        }
        ZervaHairline { Layout.fillWidth: true }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Column {
                objectName: "noLogs"
                anchors.centerIn: parent
                visible: root.log.filtered.length === 0
                spacing: 8
                ZSymbol {
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: "doc.text.magnifyingglass"
                    size: 30
                    color: ZervaPaper.inkSoft
                }
                Text {
                    textFormat: Text.PlainText
                    text: "暂无日志"
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(15)
                    font.weight: Font.DemiBold
                    color: ZervaPaper.inkSoft
                }
            }
            ListView {
                objectName: "logList"
                anchors.fill: parent
                visible: root.log.filtered.length > 0
                clip: true
                model: root.log.filtered
                delegate: Column {
                    id: entry
                    required property var modelData
                    width: ListView.view ? ListView.view.width : 0
                    Row {
                        x: 20
                        width: parent ? parent.width - 40 : 0
                        topPadding: 7
                        bottomPadding: 7
                        spacing: 10
                        Rectangle {
                            y: 5
                            width: 6
                            height: 6
                            radius: 3
                            color: ZervaPaper[entry.modelData.levelRole]
                        }
                        Text {
                            textFormat: Text.PlainText
                            width: 62
                            text: entry.modelData.time
                            font.family: ZervaStyle.monoFamily
                            font.pointSize: ZervaStyle.pt(11)
                            color: ZervaPaper.inkSoft
                        }
                        Text {
                            textFormat: Text.PlainText
                            width: 96
                            wrapMode: Text.WrapAnywhere
                            text: entry.modelData.source
                            font.family: ZervaStyle.monoFamily
                            font.pointSize: ZervaStyle.pt(11)
                            font.weight: Font.DemiBold
                            color: ZervaPaper.ink
                        }
                        TextEdit {
                            textFormat: TextEdit.PlainText
                            width: parent.width - 6 - 62 - 96 - 30
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.Wrap
                            text: entry.modelData.message
                            font.family: ZervaStyle.monoFamily
                            font.pointSize: ZervaStyle.pt(11.5)
                            color: ZervaPaper.fade(ZervaPaper.ink, 0.9)
                        }
                    }
                    ZervaHairline {
                        x: 20
                        width: parent.width - 20
                    }
                }
            }
        }
    }
}
