import QtQuick
import Zerva

// One message (missing permissions first, else the services count) and its actions.
Item {
    id: root
    required property var page
    implicitHeight: Math.max(message.implicitHeight, actions.implicitHeight)

    Row {
        anchors.verticalCenter: parent.verticalCenter
        spacing: 10
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: 6.5
            height: 6.5
            radius: 3.25
            color: ZervaPaper.statusWarning
        }
        Text {
            id: message
            objectName: "attentionText"
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: root.page.attentionText
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(12.5)
            color: ZervaPaper.ink
        }
    }
    Row {
        id: actions
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        ZervaSecondaryButton {
            objectName: "checkPermissionsButton"
            visible: root.page.showCheckPermissions
            title: "检查权限"
            onClicked: root.page.checkPermissions()
        }
        ZervaSecondaryButton {
            objectName: "enableAllButton"
            visible: root.page.enableAllTitle !== ""
            title: root.page.enableAllTitle
            onClicked: root.page.enableAllReady()
        }
        ZervaPrimaryButton {
            objectName: "configureServicesButton"
            visible: !root.page.showCheckPermissions
            title: "配置服务"
            onClicked: root.page.configureServices()
        }
    }
}
