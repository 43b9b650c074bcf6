pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// The left column: the chat mode pill and the new-chat button, then every stored chat session.
Item {
    id: root
    required property PlaygroundPagePresenter presenter

    Rectangle {
        anchors.fill: parent
        color: ZervaPaper.fade(ZervaPaper.paper, ZervaPaper.dark ? 0.45 : 0.55)
    }
    Column {
        anchors.fill: parent
        Item {
            width: parent.width
            height: header.implicitHeight + 24
            Row {
                id: header
                x: 12
                y: 12
                width: parent.width - 24
                spacing: 8
                ZervaSegmentedPill {
                    objectName: "submodePill"
                    anchors.verticalCenter: parent.verticalCenter
                    width: header.width - newChat.width - header.spacing
                    items: [{ "value": "direct", "label": "单聊" }, { "value": "spaces", "label": "空间" }]
                    selection: root.presenter.submode
                    onSelected: (value) => root.presenter.chooseSubmode(value)
                }
                Rectangle {
                    id: newChat
                    objectName: "newChatButton"
                    property string tooltip: "新建对话"
                    width: 28
                    height: 28
                    radius: 14
                    color: ZervaPaper.dark ? Qt.rgba(1, 1, 1, 0.08) : ZervaPaper.fade(ZervaPaper.accent, 0.1)
                    ZSymbol {
                        anchors.centerIn: parent
                        name: "square.and.pencil"
                        size: 13
                        color: ZervaPaper.accent
                    }
                    ZervaClickArea {
                        text: "新对话"
                        anchors.fill: parent
                        onClicked: root.presenter.newChat()
                    }
                }
            }
        }
        ZervaHairline { width: parent.width }
        Item {
            width: parent.width
            height: root.height - y

            Column {
                objectName: "noSessions"
                visible: root.presenter.sessionRows.length === 0
                anchors.centerIn: parent
                spacing: 10
                ZervaEmblemMark {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 28
                    height: 28
                    opacity: 0.65
                }
                Text {
                    textFormat: Text.PlainText
                    text: "暂无历史对话"
                    color: ZervaPaper.inkSoft
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(12)
                }
            }
            ListView {
                id: list
                objectName: "sessionList"
                anchors.fill: parent
                visible: root.presenter.sessionRows.length > 0
                clip: true
                topMargin: 10
                bottomMargin: 10
                spacing: 3
                model: root.presenter.sessionRows
                delegate: PlaygroundSessionRow {
                    id: row
                    required property var modelData
                    objectName: "sessionRow"
                    x: 10
                    width: list.width - 20
                    session: row.modelData
                    onClicked: root.presenter.openSession(row.modelData.id)
                }
            }
        }
    }
}
