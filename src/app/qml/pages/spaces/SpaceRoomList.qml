pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// The left column: the chat mode pill and the new-room button, then the rooms.
Item {
    id: root
    required property SpacesPagePresenter presenter
    signal newRoomRequested(Item anchor)
    signal roomMenuRequested(string roomID, Item row, real x, real y)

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
                    width: header.width - plus.width - header.spacing
                    items: [{ "value": "direct", "label": "单聊" }, { "value": "spaces", "label": "空间" }]
                    selection: root.presenter.spacesMode ? "spaces" : "direct"
                    onSelected: (value) => root.presenter.chooseSubmode(value)
                }
                Rectangle {
                    id: plus
                    objectName: "newRoomButton"
                    property string tooltip: "新建协作空间"
                    width: 28
                    height: 28
                    radius: 14
                    color: ZervaPaper.dark ? Qt.rgba(1, 1, 1, 0.08) : ZervaPaper.fade(ZervaPaper.accent, 0.1)
                    ZSymbol {
                        anchors.centerIn: parent
                        name: "plus"
                        size: 13
                        color: ZervaPaper.accent
                        font.weight: Font.DemiBold
                    }
                    ZervaClickArea {
                        text: "新房间"
                        anchors.fill: parent
                        onClicked: root.newRoomRequested(plus)
                    }
                }
            }
        }
        ZervaHairline { width: parent.width }
        ListView {
            id: list
            objectName: "roomList"
            width: parent.width
            height: root.height - y
            clip: true
            topMargin: 10
            bottomMargin: 10
            spacing: 3
            model: root.presenter.roomRows
            delegate: SpaceRoomRow {
                id: row
                required property var modelData
                objectName: "roomRow"
                x: 10
                width: list.width - 20
                room: row.modelData
                onClicked: root.presenter.selectRoom(row.modelData.id)
                onMenuRequested: (x, y) => root.roomMenuRequested(row.modelData.id, row, x, y)
            }
        }
    }
}
