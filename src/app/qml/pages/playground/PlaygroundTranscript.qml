pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// The scrolling middle of the chat: the presenter's transcript rows in a column at most 780 points wide,
// centred. Another session opening shows its newest messages; scrolling to the top asks for the page
// before them, which comes in above without moving what is shown. A change of the streamed text brings
// the streaming block's bottom into view; nothing else moves the scroll position.
Item {
    id: root
    required property PlaygroundPagePresenter presenter
    readonly property real columnWidth: Math.min(780, width) - 56

    ListView {
        id: list
        objectName: "transcriptList"
        anchors.fill: parent
        clip: true
        topMargin: 20
        bottomMargin: 20
        spacing: 0 // the rows keep their own gaps: an answer's blocks stand as one text
        reuseItems: false
        model: root.presenter.transcript
        onAtYBeginningChanged: root.askForOlder()
        onContentHeightChanged: if (contentHeight < height) root.askForOlder()
        delegate: PlaygroundTranscriptRow {
            x: (list.width - root.columnWidth) / 2
            width: root.columnWidth
            presenter: root.presenter
        }
    }
    function askForOlder() {
        if (list.atYBeginning && list.count > 0 && root.presenter.hasOlderMessages)
            root.presenter.loadOlderMessages();
    }
    readonly property int endRequests: presenter.transcript.endRequests
    onEndRequestsChanged: Qt.callLater(() => list.positionViewAtEnd())
    readonly property int scrollRequests: presenter.transcript.scrollRequests
    onScrollRequestsChanged: {
        const row = root.presenter.transcript.streamingRow;
        if (row >= 0) list.positionViewAtIndex(row, ListView.End);
    }
}
