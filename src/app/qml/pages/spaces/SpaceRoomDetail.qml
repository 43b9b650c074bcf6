pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// The active room: header, hairline, the conversation (stored messages, then live agents) and the
// composer. The list jumps to its end when it opens, when the room or the message count changes and as
// the streamed text grows.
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
    // A lazy list: only the rows in view (and a little beyond) exist, so a long room opens at once.
    ListView {
        id: conversation
        objectName: "conversation"
        readonly property real columnWidth: Math.min(780, root.width - 56)
        anchors.top: line.bottom
        anchors.bottom: composer.top
        anchors.bottomMargin: 12
        width: root.width
        clip: true
        topMargin: 20
        bottomMargin: 20
        spacing: 18
        reuseItems: false
        boundsBehavior: Flickable.StopAtBounds
        // No current row, whose invisible highlight would glide after it frame by frame.
        currentIndex: -1
        highlightFollowsCurrentItem: false
        model: root.presenter.conversationRows

        function jumpToEnd() {
            // Qt 6.4's qmllint takes Qt.callLater, a method, for a property.
            Qt.callLater(() => conversation.positionViewAtEnd()); // qmllint disable type
        }

        delegate: SpaceMessageRow {
            objectName: row.kind === "live" ? "liveRow" : "messageRow"
            x: (conversation.width - conversation.columnWidth) / 2
            width: conversation.columnWidth
        }
    }
    // Shown only while the room holds no message and nothing runs, so it never covers a row.
    Column {
        objectName: "emptyConversation"
        visible: root.presenter.showEmptyConversation
        anchors.top: line.bottom
        anchors.topMargin: 20
        width: conversation.columnWidth
        x: (root.width - width) / 2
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
    property int messageCount: presenter.messageCount
    property int liveTextLength: presenter.liveTextLength
    onMessageCountChanged: conversation.jumpToEnd()
    onLiveTextLengthChanged: conversation.jumpToEnd()
    // A room opens at its newest message.
    property string roomName: presenter.roomName
    onRoomNameChanged: conversation.jumpToEnd()
    Component.onCompleted: conversation.jumpToEnd()

    SpaceComposer {
        id: composer
        presenter: root.presenter
        width: Math.min(780, root.width - 56)
        x: (root.width - width) / 2
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
    }
}
