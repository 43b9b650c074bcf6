import QtQuick
import Zerva

// A switch with its label block (title, optional description) on the left.
Item {
    id: root
    property string title
    property string description
    property bool checked: false
    signal toggled(bool value)
    implicitHeight: Math.max(labels.implicitHeight, toggle.height)

    Column {
        id: labels
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width - toggle.width - 12
        spacing: 1
        Text {
            textFormat: Text.PlainText
            width: parent.width
            wrapMode: Text.Wrap
            text: root.title
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(12.5)
            color: ZervaPaper.ink
        }
        Text {
            objectName: "switchDescription"
            textFormat: Text.PlainText
            visible: root.description.length > 0
            width: parent.width
            wrapMode: Text.Wrap
            text: root.description
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(10.5)
            color: ZervaPaper.inkSoft
        }
    }
    ToggleSwitch {
        id: toggle
        objectName: "rowSwitch"
        text: root.title
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        isOn: root.checked
        onSwitched: (value) => root.toggled(value)
    }
}
