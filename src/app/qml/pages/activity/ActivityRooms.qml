pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Zerva

// The phone-started rooms: up to four rooms that are live or hold messages, each with its members, what
// its agents do right now, its last three messages and, while live, a stop for the whole room.
ColumnLayout {
    id: root
    required property var vm
    required property var section
    spacing: 10

    ZervaSectionHeader {
        Layout.fillWidth: true
        title: "协作空间"
        detail: "在 iPhone 端发起"
    }
    SurfaceCard {
        Layout.fillWidth: true
        padding: 0
        Repeater {
            model: root.section.rows
            delegate: Column {
                id: roomRow
                required property var modelData
                width: parent ? parent.width : 0
                ColumnLayout {
                    objectName: "roomRow"
                    x: 16
                    width: parent.width - 32
                    spacing: 8
                    Item { Layout.preferredHeight: 4 }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 8
                        ActivityDot {
                            objectName: "roomDot"
                            side: 6
                            color: roomRow.modelData.live ? ZervaPaper.statusPositive : ZervaPaper.fade(ZervaPaper.inkSoft, 0.35)
                        }
                        Text {
                            textFormat: Text.PlainText
                            text: roomRow.modelData.name
                            maximumLineCount: 1
                            elide: Text.ElideRight
                            font.family: ZervaStyle.fontFamily
                            font.pointSize: ZervaStyle.pt(13.5)
                            font.weight: Font.DemiBold
                            color: ZervaPaper.ink
                        }
                        Text {
                            textFormat: Text.PlainText
                            visible: roomRow.modelData.folder !== ""
                            text: roomRow.modelData.folder
                            font.family: ZervaStyle.fontFamily
                            font.pointSize: ZervaStyle.pt(10.5)
                            color: ZervaPaper.inkSoft
                        }
                        Item { Layout.fillWidth: true }
                        Row {
                            spacing: -4
                            Repeater {
                                model: roomRow.modelData.memberKinds
                                delegate: AgentIconView {
                                    id: memberIcon
                                    required property string modelData
                                    kind: memberIcon.modelData
                                    size: 18
                                }
                            }
                        }
                        ActivityTextButton {
                            objectName: "stopRoom"
                            visible: roomRow.modelData.live
                            text: "停止"
                            tint: ZervaPaper.statusDanger
                            onClicked: root.vm.stopActivityRoom(roomRow.modelData.id)
                        }
                    }
                    Row {
                        visible: roomRow.modelData.live
                        spacing: 10
                        Repeater {
                            model: roomRow.modelData.liveAgents
                            delegate: Text {
                                id: liveText
                                textFormat: Text.PlainText
                                required property var modelData
                                text: liveText.modelData.text
                                font.family: ZervaStyle.fontFamily
                                font.pointSize: ZervaStyle.pt(10.5)
                                font.weight: Font.Medium
                                color: ZervaPaper.accent
                            }
                        }
                    }
                    Repeater {
                        model: roomRow.modelData.messages
                        delegate: Row {
                            id: messageRow
                            required property var modelData
                            Layout.preferredWidth: roomRow.width - 32
                            spacing: 8
                            Text {
                                textFormat: Text.PlainText
                                width: 82
                                text: messageRow.modelData.senderName
                                maximumLineCount: 1
                                elide: Text.ElideRight
                                font.family: ZervaStyle.fontFamily
                                font.pointSize: ZervaStyle.pt(10.5)
                                font.weight: Font.DemiBold
                                color: ZervaPaper.ink
                            }
                            Text {
                                textFormat: Text.PlainText
                                width: roomRow.width - 32 - 90
                                text: messageRow.modelData.content
                                wrapMode: Text.Wrap
                                maximumLineCount: 2
                                elide: Text.ElideRight
                                font.family: ZervaStyle.fontFamily
                                font.pointSize: ZervaStyle.pt(11.5)
                                color: ZervaPaper.inkSoft
                            }
                        }
                    }
                    Item { Layout.preferredHeight: 4 }
                }
                ZervaHairline {
                    visible: roomRow.modelData.showsSeparator
                    x: 16
                    width: parent.width - 32
                }
            }
        }
    }
}
