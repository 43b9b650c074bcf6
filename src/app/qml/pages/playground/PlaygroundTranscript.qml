pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// The scrolling middle of the chat: the presenter's transcript rows in a column at most 780 points wide,
// centred. Another session opening shows its newest messages; coming within two heights of the view of the
// first row asks for the page before it, which comes in above without moving what is shown. A change of
// the streamed text brings the streaming block's bottom into view; nothing else moves the scroll position.
Item {
    id: root
    required property PlaygroundPagePresenter presenter
    readonly property real columnWidth: Math.min(780, width) - 56

    ListView {
        id: list
        objectName: "transcriptList"
        anchors.fill: parent
        clip: true
        topMargin: 2 // with the first row's own gap of 18 above it
        bottomMargin: 20
        spacing: 0 // the rows keep their own gaps: an answer's blocks stand as one text
        reuseItems: false
        // No current row: the view would keep one alive and glide its (invisible) highlight after it,
        // redrawing the window every frame for minutes once the row has moved far away.
        currentIndex: -1
        highlightFollowsCurrentItem: false
        model: root.presenter.transcript
        // Asked ahead, not on reaching the top: at the top edge a wheel moves nothing, so nothing would
        // ask again and the scroll would stop there at every page.
        onContentYChanged: root.askForOlder()
        onContentHeightChanged: root.askForOlder()
        onHeightChanged: root.askForOlder()
        delegate: PlaygroundTranscriptRow {
            x: (list.width - root.columnWidth) / 2
            width: root.columnWidth
            presenter: root.presenter
        }
    }
    readonly property bool hasOlderMessages: presenter.hasOlderMessages
    onHasOlderMessagesChanged: askForOlder()
    function askForOlder() {
        if (list.count === 0 || !root.presenter.hasOlderMessages) return;
        // How far the view's top edge is below the first row; the view model ignores a repeated request
        // while a page is being read, and the page's arrival asks again when the view is still near.
        if (list.contentY + list.topMargin - list.originY < 2 * list.height)
            root.presenter.loadOlderMessages();
    }

    // Rows inserted above the first one shown leave it where it was on the screen. The list view does
    // that itself while the new rows land above its top edge, but with the first row at the top edge it
    // lays them out from there and pushes what was shown down by a whole page.
    property var keptRow: null
    property real keptOffset: 0
    function keepBeforeInsert(at, first, last) {
        root.keptRow = null;
        if (first !== 0 || list.count === 0) return;
        // The view catches up with earlier changes first, so its rows are the model's.
        list.forceLayout();
        const index = root.firstShownIndex();
        if (index < 0) return;
        root.keptRow = { index: index + last - first + 1 };
        root.keptOffset = list.itemAtIndex(index).y - list.contentY;
    }
    function keepAfterInsert(at, first, last) {
        const kept = root.keptRow;
        root.keptRow = null;
        if (kept === null) return;
        list.forceLayout();
        let item = list.itemAtIndex(kept.index);
        // Pushed out of the view, the row's delegate is gone: brought back to the top edge first.
        if (item === null) {
            list.positionViewAtIndex(kept.index, ListView.Beginning);
            item = list.itemAtIndex(kept.index);
        }
        if (item !== null && Math.abs(item.y - list.contentY - root.keptOffset) > 0.5)
            list.contentY = item.y - root.keptOffset;
    }
    // Connected once the list view is complete, so these run after its own model connection has told it
    // of the rows (a Connections object could be connected before it). Through the view's model, which is
    // the transcript as the item model the view sees.
    Component.onCompleted: {
        list.model.rowsAboutToBeInserted.connect(root.keepBeforeInsert);
        list.model.rowsInserted.connect(root.keepAfterInsert);
    }
    // The first row under the view's top edge, -1 when none is.
    function firstShownIndex() {
        for (let y = list.contentY; y < list.contentY + list.height; y += 4) {
            const index = list.indexAt(list.width / 2, y);
            if (index >= 0 && list.itemAtIndex(index) !== null) return index;
        }
        return -1;
    }
    readonly property int endRequests: presenter.transcript.endRequests
    // Qt 6.4's qmllint takes Qt.callLater, a method, for a property.
    onEndRequestsChanged: Qt.callLater(() => list.positionViewAtEnd()) // qmllint disable type
    readonly property int scrollRequests: presenter.transcript.scrollRequests
    onScrollRequestsChanged: {
        const row = root.presenter.transcript.streamingRow;
        if (row >= 0) list.positionViewAtIndex(row, ListView.End);
    }
}
