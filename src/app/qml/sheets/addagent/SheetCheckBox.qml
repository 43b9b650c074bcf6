import QtQuick
import Zerva

// A check box with a title (inline Markdown): shows `checked`, reports a click as toggled(newValue).
Item {
    id: root
    property bool checked: false
    property string title
    property real size: 12
    signal toggled(bool value)
    implicitWidth: box.width + 7 + label.implicitWidth
    implicitHeight: Math.max(box.height, label.implicitHeight)

    Rectangle {
        id: box
        objectName: "checkBox"
        anchors.verticalCenter: parent.verticalCenter
        width: 15
        height: 15
        radius: 4
        color: root.checked ? ZervaPaper.accent : ZervaStyle.textFieldFill(ZervaPaper.dark)
        border.width: root.checked ? 0 : 0.8
        border.color: ZervaStyle.faintInk(ZervaPaper.dark, 0.25)
        ZSymbol {
            anchors.centerIn: parent
            visible: root.checked
            name: "checkmark"
            size: 10
            font.weight: Font.Bold
            color: "white"
        }
    }
    SheetMarkdownText {
        id: label
        anchors.left: box.right
        anchors.leftMargin: 7
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        markdown: root.title
        size: root.size
        color: ZervaPaper.ink
    }
    ZervaClickArea {
        text: root.title
        anchors.fill: parent
        onClicked: root.toggled(!root.checked)
    }
}
