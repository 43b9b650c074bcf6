import QtQuick
import Zerva

// "总览" with the gateway's status dot and summary, the start button while stopped, the menu button and
// the error line.
Column {
    id: root
    required property var page
    spacing: 6

    ZervaPageHeader {
        width: parent.width
        title: "总览"
        statusColor: ZervaPaper[root.page.statusRole]
        subtitle: root.page.subtitle
        ZervaPrimaryButton {
            objectName: "startServerButton"
            anchors.verticalCenter: parent.verticalCenter
            visible: !root.page.serverRunning
            title: "启动服务"
            symbol: "play.fill"
            onClicked: root.page.startServer()
        }
        Rectangle {
            objectName: "menuButton"
            anchors.verticalCenter: parent.verticalCenter
            width: 30
            height: 30
            radius: 15
            color: ZervaPaper.dark ? Qt.rgba(1, 1, 1, 0.08) : ZervaPaper.fade(ZervaPaper.ink, 0.05)
            ZSymbol {
                anchors.centerIn: parent
                name: "ellipsis"
                size: 13
                font.weight: Font.Medium
                color: ZervaPaper.inkSoft
            }
            ZervaClickArea {
                text: "更多"
                anchors.fill: parent
                onClicked: root.page.menuOpen = !root.page.menuOpen
            }
        }
    }
    Text {
        objectName: "serverError"
        textFormat: Text.PlainText
        visible: root.page.errorText !== ""
        width: parent.width
        wrapMode: Text.Wrap
        text: root.page.errorText
        font.family: ZervaStyle.fontFamily
        font.pointSize: ZervaStyle.pt(11)
        color: ZervaPaper.statusDanger
    }
    Text {
        objectName: "storageNotice"
        visible: root.page.storageNotice !== ""
        width: parent.width
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: root.page.storageNotice
        font.family: ZervaStyle.fontFamily
        font.pointSize: ZervaStyle.pt(11)
        color: ZervaPaper.statusWarning
    }
}
