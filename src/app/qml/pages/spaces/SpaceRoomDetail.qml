pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// The active room: header, hairline, the conversation (stored messages, then live agents) and the
// composer. The list jumps to its end when the message count or the streamed text length changes.
Item {
    id: root
    required property SpacesPagePresenter presenter
    signal workspaceMenuRequested(Item anchor)
    signal gitRequested(Item anchor)
    signal membersRequested(Item anchor)
    signal roomMenuRequested(Item anchor)

    SpaceRoomHeader {
        id: header
        width: root.width
        presenter: root.presenter
        onWorkspaceMenuRequested: (anchor) => root.workspaceMenuRequested(anchor)
        onGitRequested: (anchor) => root.gitRequested(anchor)
        onMembersRequested: (anchor) => root.membersRequested(anchor)
        onRoomMenuRequested: (anchor) => root.roomMenuRequested(anchor)
    }
    ZervaHairline {
        id: line
        anchors.top: header.bottom
        width: root.width
    }
    Flickable {
        id: conversation
        objectName: "conversation"
        anchors.top: line.bottom
        anchors.bottom: composer.top
        anchors.bottomMargin: 12
        width: root.width
        clip: true
        contentWidth: width
        contentHeight: rows.implicitHeight + 40
        boundsBehavior: Flickable.StopAtBounds

        function jumpToEnd() {
            Qt.callLater(() => conversation.contentY = Math.max(0, conversation.contentHeight - conversation.height));
        }

        Column {
            id: rows
            width: Math.min(780, root.width - 56)
            x: (root.width - width) / 2
            y: 20
            spacing: 18

            Column {
                objectName: "emptyConversation"
                visible: root.presenter.showEmptyConversation
                width: parent.width
                topPadding: 100
                spacing: 10
                ZervaEmblemMark {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 34
                    height: 34
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: root.presenter.roomName
                    textFormat: Text.PlainText
                    color: ZervaPaper.ink
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(13)
                    font.weight: Font.DemiBold
                }
                Text {
                    textFormat: Text.PlainText
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "向全体成员广播，或在下方点选 @对象 指定回复"
                    color: ZervaPaper.inkSoft
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(12)
                }
            }
            Repeater {
                model: root.presenter.messageRows
                delegate: SpaceMessageRow {
                    objectName: "messageRow"
                    width: rows.width
                }
            }
            Repeater {
                model: root.presenter.liveRows
                delegate: SpaceMessageRow {
                    objectName: "liveRow"
                    width: rows.width
                }
            }
            Item {
                objectName: "space-bottom"
                width: 1
                height: 1
            }
        }
    }
    property int messageCount: presenter.messageCount
    property int liveTextLength: presenter.liveTextLength
    onMessageCountChanged: conversation.jumpToEnd()
    onLiveTextLengthChanged: conversation.jumpToEnd()

    SpaceComposer {
        id: composer
        presenter: root.presenter
        width: Math.min(780, root.width - 56)
        x: (root.width - width) / 2
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
    }
}
