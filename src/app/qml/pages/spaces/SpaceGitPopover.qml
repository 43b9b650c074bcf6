pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// "工作区 Git 状态": the folder's branch and status as a room's prompt sees them, and its diff statistics.
SpacePopover {
    id: root
    required property SpacesPagePresenter presenter
    cardWidth: 340
    open: presenter.showGitStatusPopover
    onDismissed: presenter.showGitStatusPopover = false

    Item {
        width: parent.width
        height: refresh.implicitHeight
        Text {
            textFormat: Text.PlainText
            text: "工作区 Git 状态"
            color: ZervaPaper.ink
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(12.5)
            font.weight: Font.DemiBold
        }
        Text {
            id: refresh
            objectName: "gitRefresh"
            textFormat: Text.PlainText
            anchors.right: parent.right
            text: "刷新"
            color: ZervaPaper.accent
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(11.5)
            ZervaClickArea {
                text: "刷新"
                anchors.fill: parent
                onClicked: root.presenter.refreshGitSnapshot()
            }
        }
    }
    TextEdit {
        objectName: "gitPromptContext"
        width: parent.width
        readOnly: true
        selectByMouse: true
        textFormat: TextEdit.PlainText
        wrapMode: TextEdit.Wrap
        text: root.presenter.gitPromptContext
        color: ZervaPaper.inkSoft
        font.family: ZervaStyle.monoFamily
        font.pointSize: ZervaStyle.pt(10.5)
    }
    ZervaHairline {
        visible: root.presenter.gitDiffStat.length > 0
        width: parent.width
    }
    TextEdit {
        objectName: "gitDiffStat"
        visible: root.presenter.gitDiffStat.length > 0
        width: parent.width
        readOnly: true
        selectByMouse: true
        textFormat: TextEdit.PlainText
        wrapMode: TextEdit.Wrap
        text: root.presenter.gitDiffStat
        color: ZervaPaper.ink
        font.family: ZervaStyle.monoFamily
        font.pointSize: ZervaStyle.pt(10.5)
    }
}
