pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Zerva

// The live runs section: its header with "停止全部" while anything runs, and one row per running turn with
// its own stop, or the hint when nothing runs at all.
ColumnLayout {
    id: root
    required property var vm
    required property var header
    spacing: 10

    ZervaSectionHeader {
        Layout.fillWidth: true
        title: "实时活动"
        ActivityTextButton {
            objectName: "stopAll"
            visible: root.header.showsStop
            text: "停止全部"
            tint: ZervaPaper.statusDanger
            onClicked: root.vm.emergencyStopAll()
        }
    }
    SurfaceCard {
        Layout.fillWidth: true
        padding: 0
        Text {
            objectName: "liveHint"
            textFormat: Text.PlainText
            visible: root.header.showsHint
            width: parent.width
            padding: 16
            wrapMode: Text.WordWrap
            text: "手机端派发的任务会在此实时显示，可随时一键停止。"
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(11.5)
            color: ZervaPaper.inkSoft
        }
        Repeater {
            model: root.header.rows
            delegate: Column {
                id: runRow
                required property var modelData
                width: parent ? parent.width : 0
                Item {
                    objectName: "runRow"
                    width: parent ? parent.width : 0
                    height: Math.max(26, runText.implicitHeight) + 22
                    AgentIconView {
                        id: runIcon
                        x: 16
                        anchors.verticalCenter: parent.verticalCenter
                        kind: runRow.modelData.agentKind
                        size: 26
                    }
                    Column {
                        id: runText
                        anchors.left: runIcon.right
                        anchors.leftMargin: 12
                        anchors.right: stopButton.left
                        anchors.rightMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 2
                        Row {
                            spacing: 6
                            Text {
                                textFormat: Text.PlainText
                                text: runRow.modelData.agentName
                                font.family: ZervaStyle.fontFamily
                                font.pointSize: ZervaStyle.pt(13.5)
                                font.weight: Font.DemiBold
                                color: ZervaPaper.ink
                            }
                            Text {
                                textFormat: Text.PlainText
                                anchors.bottom: parent.bottom
                                anchors.bottomMargin: 1
                                visible: runRow.modelData.folder !== ""
                                text: runRow.modelData.folder
                                font.family: ZervaStyle.fontFamily
                                font.pointSize: ZervaStyle.pt(10.5)
                                color: ZervaPaper.inkSoft
                            }
                            Text {
                                objectName: "runElapsed"
                                textFormat: Text.PlainText
                                anchors.bottom: parent.bottom
                                anchors.bottomMargin: 1
                                text: runRow.modelData.elapsed
                                font.family: ZervaStyle.fontFamily
                                font.pointSize: ZervaStyle.pt(10.5)
                                color: ZervaPaper.inkSoft
                            }
                        }
                        Text {
                            textFormat: Text.PlainText
                            width: parent.width
                            visible: runRow.modelData.promptPreview !== ""
                            text: runRow.modelData.promptPreview
                            maximumLineCount: 1
                            elide: Text.ElideRight
                            font.family: ZervaStyle.fontFamily
                            font.pointSize: ZervaStyle.pt(11.5)
                            color: ZervaPaper.inkSoft
                        }
                    }
                    ActivityTextButton {
                        id: stopButton
                        objectName: "stopRun"
                        anchors.right: parent.right
                        anchors.rightMargin: 16
                        anchors.verticalCenter: parent.verticalCenter
                        text: "停止"
                        tint: ZervaPaper.statusDanger
                        onClicked: root.vm.stopSingleRun(runRow.modelData.sessionID)
                    }
                }
                ZervaHairline {
                    visible: runRow.modelData.showsSeparator
                    x: 54
                    width: parent.width - 54 - 16
                }
            }
        }
    }
}
