import QtQuick
import Zerva

// Stand-in for a page or sheet that lands later: its header, and a close button when it is a sheet.
Item {
    id: root
    property string title: ""
    property bool dark: false
    property bool closable: false
    signal closeRequested()
    ZervaPageHeader {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 28
        title: root.title
    }
    Rectangle {
        visible: root.closable
        objectName: "placeholderClose"
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 20
        width: 28
        height: 28
        radius: 14
        color: root.dark ? Qt.rgba(1, 1, 1, 0.08) : ZervaPaper.fade(ZervaPaper.ink, 0.05)
        ZSymbol {
            anchors.centerIn: parent
            name: "xmark"
            size: 12
            font.weight: Font.DemiBold
            color: ZervaPaper.inkSoft
        }
        ZervaClickArea {
            text: "关闭"
            anchors.fill: parent
            onClicked: root.closeRequested()
        }
    }
}
