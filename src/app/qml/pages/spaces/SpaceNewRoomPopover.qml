pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// "新建协作空间": a name, a workspace (or the isolated one) and create.
SpacePopover {
    id: root
    required property SpacesPagePresenter presenter
    cardWidth: 282
    open: presenter.showCreatePopover
    onDismissed: presenter.showCreatePopover = false

    Text {
        textFormat: Text.PlainText
        text: "新建协作空间"
        color: ZervaPaper.ink
        font.family: ZervaStyle.fontFamily
        font.pointSize: ZervaStyle.pt(13.5)
        font.weight: Font.DemiBold
    }
    ZervaTextField {
        objectName: "newRoomName"
        width: 250
        placeholder: "空间名称（如 架构评审）"
        text: root.presenter.newRoomName
        onEdited: (value) => root.presenter.newRoomName = value
    }
    Column {
        spacing: 5
        width: 250
        Text {
            textFormat: Text.PlainText
            text: "绑定工作区"
            color: ZervaPaper.inkSoft
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(11)
            font.weight: Font.DemiBold
        }
        Rectangle {
            objectName: "folderPicker"
            width: 250
            height: folders.implicitHeight + 6
            radius: 8
            color: ZervaStyle.textFieldFill(ZervaPaper.dark)
            border.width: 0.6
            border.color: ZervaStyle.faintInk(ZervaPaper.dark, 0.08)
            Column {
                id: folders
                x: 3
                y: 3
                width: parent.width - 6
                Repeater {
                    model: root.presenter.newRoomFolders
                    delegate: Rectangle {
                        id: folder
                        required property var modelData
                        objectName: "folderChoice"
                        property string title: modelData.title
                        readonly property bool chosen: modelData.path === root.presenter.newRoomCwd
                        width: folders.width
                        height: 24
                        radius: 6
                        color: chosen ? (ZervaPaper.dark ? Qt.rgba(1, 1, 1, 0.08) : ZervaPaper.fade(ZervaPaper.accent, 0.1)) : "transparent"
                        Row {
                            x: 7
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 6
                            ZSymbol {
                                width: 12
                                name: folder.chosen ? "checkmark" : ""
                                size: 10
                                color: ZervaPaper.accent
                            }
                            Text {
                                text: folder.modelData.title
                                textFormat: Text.PlainText
                                color: ZervaPaper.ink
                                font.family: ZervaStyle.fontFamily
                                font.pointSize: ZervaStyle.pt(11.5)
                            }
                        }
                        ZervaClickArea {
                            text: folder.modelData.title
                            arrowKeys: true
                            anchors.fill: parent
                            onClicked: root.presenter.newRoomCwd = folder.modelData.path
                        }
                    }
                }
            }
        }
        Text {
            objectName: "newRoomHint"
            textFormat: Text.PlainText
            text: root.presenter.newRoomHint
            color: ZervaPaper.inkSoft
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(10)
        }
    }
    Item {
        width: 250
        height: cancel.implicitHeight
        ZervaSecondaryButton {
            id: cancel
            objectName: "newRoomCancel"
            title: "取消"
            onClicked: root.presenter.showCreatePopover = false
        }
        ZervaPrimaryButton {
            objectName: "newRoomCreate"
            anchors.right: parent.right
            title: "创建"
            onClicked: root.presenter.createRoom()
        }
    }
}
