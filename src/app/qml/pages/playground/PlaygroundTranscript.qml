pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// The scrolling middle of the chat: the presenter's transcript rows in a column at most 780 points wide,
// centred. A change of the streamed text brings the streaming block's bottom into view; nothing else
// moves the scroll position.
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
        spacing: 18
        reuseItems: false
        model: root.presenter.transcript
        delegate: PlaygroundTranscriptRow {
            x: (list.width - root.columnWidth) / 2
            width: root.columnWidth
            presenter: root.presenter
        }
    }
    readonly property int scrollRequests: presenter.transcript.scrollRequests
    onScrollRequestsChanged: {
        const row = root.presenter.transcript.streamingRow;
        if (row >= 0) list.positionViewAtIndex(row, ListView.End);
    }
}
