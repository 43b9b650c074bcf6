import QtQuick
import Zerva

// A confirmation over the sheet: title, message, "取消" and a destructive button; Esc cancels.
ZervaModalScope {
    id: root
    property string title
    property string message
    property string confirmTitle
    signal confirmed()
    signal cancelled()
    active: visible
    onEscaped: cancelled()
    Rectangle { anchors.fill: parent; color: Qt.rgba(0, 0, 0, 0.28) }
    MouseArea { anchors.fill: parent; onClicked: root.cancelled() }
    Rectangle {
        objectName: "confirmPanel"
        anchors.centerIn: parent
        width: 320
        height: panel.height + 36
        radius: 14
        color: ZervaPaper.surface
        MouseArea { anchors.fill: parent }
        Column {
            id: panel
            x: 18; y: 18
            width: parent.width - 36
            spacing: 10
            Text {
                objectName: "confirmTitle"
                textFormat: Text.PlainText
                width: parent.width
                wrapMode: Text.Wrap
                text: root.title
                color: ZervaPaper.ink
                font.pointSize: ZervaStyle.pt(13.5)
                font.weight: Font.DemiBold
            }
            Text {
                textFormat: Text.PlainText
                width: parent.width
                wrapMode: Text.Wrap
                text: root.message
                color: ZervaPaper.inkSoft
                font.pointSize: ZervaStyle.pt(11.5)
            }
            Item {
                width: parent.width
                height: confirm.height
                ZervaSecondaryButton {
                    objectName: "confirmCancel"
                    anchors.right: confirm.left
                    anchors.rightMargin: 8
                    title: "取消"
                    onClicked: root.cancelled()
                }
                ZervaPrimaryButton {
                    id: confirm
                    objectName: "confirmAccept"
                    anchors.right: parent.right
                    title: root.confirmTitle
                    tint: ZervaPaper.statusDanger
                    onClicked: root.confirmed()
                }
            }
        }
    }
}
