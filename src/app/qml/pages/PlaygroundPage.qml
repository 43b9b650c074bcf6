pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// The chat tab's direct chat with one agent: the sessions sidebar, the main column (top bar, transcript,
// pending approvals and questions, queue dock, composer) and, while open with a folder set, the workspace
// inspector. Its state lives in its presenter, made with the page.
Item {
    id: root
    required property var vm
    property bool dark: false

    PlaygroundPagePresenter {
        id: pagePresenter
        objectName: "playgroundPresenter"
        vm: root.vm
    }
    Component.onCompleted: pagePresenter.shown()

    // Where a popover hangs: below `anchor`, in page coordinates.
    function below(anchor) {
        return anchor.mapToItem(root, 0, anchor.height + 6);
    }
    function showMenu(menu, anchor) {
        const at = root.below(anchor);
        menu.cardX = at.x;
        menu.cardY = at.y;
        menu.open = true;
    }

    property real sidebarWidth: 238
    // The inspector column slides open and shut with the snappy spring.
    property real inspectorOpening: pagePresenter.inspectorVisible ? 1 : 0
    Behavior on inspectorOpening {
        NumberAnimation { duration: ZervaMotion.snappyDuration }
    }
    readonly property real inspectorWidth: 320 * Math.max(0, Math.min(1, ZervaMotion.snappy(inspectorOpening)))

    PlaygroundSidebar {
        objectName: "sessionsSidebar"
        width: root.sidebarWidth
        height: root.height
        presenter: pagePresenter
    }
    // The draggable divider: the sidebar keeps within 215 to 280 points.
    Rectangle {
        objectName: "splitDivider"
        x: root.sidebarWidth
        width: 1
        height: root.height
        color: ZervaStyle.hairline(ZervaPaper.dark)
        MouseArea {
            anchors.fill: parent
            anchors.margins: -3
            onPositionChanged: (mouse) => {
                const at = mapToItem(root, mouse.x, 0).x;
                root.sidebarWidth = Math.max(215, Math.min(280, at));
            }
        }
    }
    Item {
        id: mainColumn
        objectName: "mainColumn"
        x: root.sidebarWidth + 1
        width: root.width - x - (root.inspectorWidth > 0 ? root.inspectorWidth + 1 : 0)
        height: root.height

        PlaygroundTopBar {
            id: topBar
            objectName: "topBar"
            width: parent.width
            presenter: pagePresenter
            onAgentMenuRequested: (anchor) => root.showMenu(agentMenu, anchor)
            onFolderMenuRequested: (anchor) => root.showMenu(folderMenu, anchor)
        }
        ZervaHairline {
            id: topLine
            y: topBar.height
            width: parent.width
        }
        PlaygroundTranscript {
            objectName: "transcript"
            y: topLine.y + topLine.height
            width: parent.width
            height: bottomStack.y - y
            presenter: pagePresenter
        }
        Column {
            id: bottomStack
            y: mainColumn.height - height
            width: parent.width
            PlaygroundPendingCards {
                objectName: "pendingCards"
                width: parent.width
                presenter: pagePresenter
            }
            PlaygroundQueueDock {
                objectName: "queueDock"
                width: parent.width
                presenter: pagePresenter
            }
            PlaygroundComposer {
                objectName: "composer"
                width: parent.width
                presenter: pagePresenter
            }
        }
    }
    Rectangle {
        visible: root.inspectorWidth > 0
        x: root.width - root.inspectorWidth - 1
        width: 1
        height: root.height
        color: ZervaStyle.hairline(ZervaPaper.dark)
    }
    // Made when it opens, on the chat's folder as stored, and following it while open.
    Loader {
        id: inspector
        objectName: "workspaceInspector"
        active: pagePresenter.inspectorVisible
        visible: active
        clip: true
        x: root.width - root.inspectorWidth
        width: root.inspectorWidth
        height: root.height
        onActiveChanged: show()
        Component.onCompleted: show()
        function show() {
            if (!active)
                return;
            setSource(Qt.resolvedUrl("activity/WorkspaceConsolePanel.qml"), { "rootPath": pagePresenter.inspectorRoot });
            item.rootPath = Qt.binding(() => pagePresenter.inspectorRoot);
        }
    }

    SpaceMenu {
        id: agentMenu
        objectName: "agentMenu"
        anchors.fill: parent
        cardWidth: 200
        items: pagePresenter.agentItems
        onDismissed: open = false
        onTriggered: (index) => pagePresenter.chooseAgent(pagePresenter.agentItems[index].id)
    }
    SpaceMenu {
        id: folderMenu
        objectName: "folderMenu"
        anchors.fill: parent
        cardWidth: 230
        items: pagePresenter.folderItems
        onDismissed: open = false
        onTriggered: (index) => pagePresenter.chooseFolder(pagePresenter.folderItems[index].path)
    }
}
