pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// The chat tab's multi-agent rooms: the room list on the left, the active room's detail on the right, and
// the page's popovers, menus and dialogs over both. Its state lives in its presenter, made with the page.
Item {
    id: root
    required property var vm
    property bool dark: false

    SpacesPagePresenter {
        id: pagePresenter
        objectName: "spacesPresenter"
        vm: root.vm
    }
    Component.onCompleted: pagePresenter.shown()

    // Where a popover hangs: below `anchor`, in page coordinates.
    function below(anchor) {
        return anchor.mapToItem(root, 0, anchor.height + 6);
    }

    property real listWidth: 238

    SpaceRoomList {
        id: list
        objectName: "roomListColumn"
        width: root.listWidth
        height: root.height
        presenter: pagePresenter
        onNewRoomRequested: (anchor) => {
            const at = root.below(anchor);
            createPopover.cardX = at.x;
            createPopover.cardY = at.y;
            pagePresenter.openCreatePopover();
        }
        onRoomMenuRequested: (roomID, row, x, y) => {
            const at = row.mapToItem(root, x, y);
            rowMenu.roomID = roomID;
            rowMenu.cardX = at.x;
            rowMenu.cardY = at.y;
            rowMenu.open = true;
        }
    }
    // The draggable divider: the list keeps within 215 to 280 points.
    Rectangle {
        id: divider
        objectName: "splitDivider"
        x: root.listWidth
        width: 1
        height: root.height
        color: ZervaStyle.hairline(ZervaPaper.dark)
        MouseArea {
            anchors.fill: parent
            anchors.margins: -3
            onPositionChanged: (mouse) => {
                const at = mapToItem(root, mouse.x, 0).x;
                root.listWidth = Math.max(215, Math.min(280, at));
            }
        }
    }
    Item {
        id: detailArea
        x: root.listWidth + 1
        width: root.width - x
        height: root.height

        SpaceRoomDetail {
            id: detail
            objectName: "roomDetail"
            anchors.fill: parent
            visible: pagePresenter.hasActiveRoom
            presenter: pagePresenter
            onWorkspaceMenuRequested: (anchor) => root.showMenu(workspaceMenu, anchor)
            onGitRequested: (anchor) => {
                const at = root.below(anchor);
                gitPopover.cardX = at.x;
                gitPopover.cardY = at.y;
                pagePresenter.showGitStatusPopover = !pagePresenter.showGitStatusPopover;
            }
            onMembersRequested: (anchor) => {
                const at = root.below(anchor);
                settingsPopover.cardX = at.x + anchor.width - settingsPopover.cardWidth;
                settingsPopover.cardY = at.y;
                pagePresenter.showRoomSettingsPopover = true;
            }
            onRoomMenuRequested: (anchor) => {
                root.showMenu(roomMenu, anchor);
                roomMenu.cardX = roomMenu.cardX + anchor.width - roomMenu.cardWidth;
            }
        }
        Column {
            objectName: "noRooms"
            visible: !pagePresenter.hasActiveRoom
            anchors.centerIn: parent
            spacing: 10
            ZSymbol {
                anchors.horizontalCenter: parent.horizontalCenter
                visible: !pagePresenter.loadingRooms
                name: "person.2"
                size: 30
                color: ZervaPaper.inkSoft
            }
            SpaceSpinner {
                anchors.horizontalCenter: parent.horizontalCenter
                visible: pagePresenter.loadingRooms
                size: 22
            }
            Text {
                objectName: "noRoomsText"
                textFormat: Text.PlainText
                text: pagePresenter.loadingRooms ? "正在加载协作空间…" : "暂无协作空间"
                color: ZervaPaper.ink
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(15)
                font.weight: Font.DemiBold
            }
        }
    }

    function showMenu(menu, anchor) {
        const at = root.below(anchor);
        menu.cardX = at.x;
        menu.cardY = at.y;
        menu.open = true;
    }

    SpaceMenu {
        id: rowMenu
        objectName: "roomRowMenu"
        property string roomID
        anchors.fill: parent
        items: pagePresenter.canDeleteRooms ? [{ "title": "重命名空间" }, { "title": "删除空间", "destructive": true, "divider": true }]
                                        : [{ "title": "重命名空间" }]
        onDismissed: open = false
        onTriggered: (index) => index === 0 ? pagePresenter.beginRename(roomID) : pagePresenter.beginDelete(roomID)
    }
    SpaceMenu {
        id: workspaceMenu
        objectName: "workspaceMenu"
        anchors.fill: parent
        cardWidth: 230
        items: pagePresenter.workspaceItems
        onDismissed: open = false
        onTriggered: (index) => pagePresenter.chooseWorkspace(pagePresenter.workspaceItems[index].path)
    }
    SpaceMenu {
        id: roomMenu
        objectName: "roomMenu"
        anchors.fill: parent
        items: pagePresenter.canDeleteRooms
               ? [{ "title": "重命名空间" }, { "title": "清空对话记录" }, { "title": "删除此空间", "destructive": true, "divider": true }]
               : [{ "title": "重命名空间" }, { "title": "清空对话记录" }]
        onDismissed: open = false
        onTriggered: (index) => {
            if (index === 0)
                pagePresenter.beginRename(pagePresenter.activeRoomID);
            else if (index === 1)
                pagePresenter.confirmClearRoom = true;
            else
                pagePresenter.beginDelete(pagePresenter.activeRoomID);
        }
    }
    SpaceNewRoomPopover {
        id: createPopover
        objectName: "newRoomPopover"
        anchors.fill: parent
        presenter: pagePresenter
    }
    SpaceGitPopover {
        id: gitPopover
        objectName: "gitPopover"
        anchors.fill: parent
        presenter: pagePresenter
    }
    SpaceSettingsPopover {
        id: settingsPopover
        objectName: "settingsPopover"
        anchors.fill: parent
        presenter: pagePresenter
    }
    SpaceDialog {
        objectName: "renameDialog"
        anchors.fill: parent
        open: pagePresenter.renaming
        title: "重命名协作空间"
        hasField: true
        fieldPlaceholder: "空间名称"
        fieldText: pagePresenter.renameDraft
        actionTitle: "保存"
        onFieldEdited: (text) => pagePresenter.renameDraft = text
        onAccepted: pagePresenter.saveRename()
        onCancelled: pagePresenter.cancelRename()
    }
    SpaceDialog {
        objectName: "deleteDialog"
        anchors.fill: parent
        open: pagePresenter.deletePending
        title: "确认删除协作空间？"
        message: pagePresenter.deleteMessage
        actionTitle: "删除"
        destructive: true
        onAccepted: pagePresenter.confirmDelete()
        onCancelled: pagePresenter.cancelDelete()
    }
    SpaceDialog {
        objectName: "clearDialog"
        anchors.fill: parent
        open: pagePresenter.confirmClearRoom
        title: "清空当前空间的全部对话记录？"
        actionTitle: "清空记录"
        destructive: true
        onAccepted: pagePresenter.clearHistory()
        onCancelled: pagePresenter.confirmClearRoom = false
    }
}
