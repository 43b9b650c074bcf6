pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// An alert over the page: a title, an optional message or text field, and its buttons (cancel first, then
// the action, destructive in the danger colour). A click outside or Esc cancels.
ZervaModalScope {
    id: root
    property bool open: false
    property string title
    property string message
    property bool hasField: false
    property string fieldText
    property string fieldPlaceholder
    property string actionTitle
    property bool destructive: false
    signal fieldEdited(string text)
    signal accepted()
    signal cancelled()

    visible: open
    active: open
    onEscaped: cancelled()
    z: 200

    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, ZervaPaper.dark ? 0.4 : 0.18)
        MouseArea {
            anchors.fill: parent
            onClicked: root.cancelled()
        }
    }
    Item {
        objectName: "dialogCard"
        anchors.centerIn: parent
        width: 300
        height: column.implicitHeight + 36
        ZShadow {
            anchors.fill: parent
            anchors.margins: -margin
            radius: 14
            color: Qt.rgba(0, 0, 0, 0.25)
            blur: 16
            offsetY: 4
        }
        Rectangle {
            anchors.fill: parent
            radius: 14
            color: ZervaPaper.surface
            border.width: 0.6
            border.color: ZervaStyle.faintInk(ZervaPaper.dark, 0.1)
        }
        MouseArea { anchors.fill: parent }
        Column {
            id: column
            x: 18
            y: 18
            width: parent.width - 36
            spacing: 12
            Text {
                textFormat: Text.PlainText
                width: parent.width
                text: root.title
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: ZervaPaper.ink
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(13.5)
                font.weight: Font.DemiBold
            }
            Text {
                objectName: "dialogMessage"
                visible: root.message.length > 0
                width: parent.width
                text: root.message
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: ZervaPaper.inkSoft
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(11.5)
            }
            ZervaTextField {
                objectName: "dialogField"
                visible: root.hasField
                width: parent.width
                placeholder: root.fieldPlaceholder
                text: root.fieldText
                onEdited: (value) => root.fieldEdited(value)
            }
            Row {
                anchors.right: parent.right
                spacing: 8
                ZervaSecondaryButton {
                    objectName: "dialogCancel"
                    title: "取消"
                    onClicked: root.cancelled()
                }
                ZervaPrimaryButton {
                    objectName: "dialogAction"
                    title: root.actionTitle
                    tint: root.destructive ? ZervaPaper.statusDanger : undefined
                    onClicked: root.accepted()
                }
            }
        }
    }
}
