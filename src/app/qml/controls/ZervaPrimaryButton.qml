import QtQuick
import Zerva

// The filled capsule button of primary actions. `tint` (a colour) replaces the accent fill.
Item {
    id: root
    property string title
    property string icon
    property var tint
    property bool isDisabled: false
    readonly property color foreground: ZervaStyle.primaryForeground(ZervaPaper.dark, tint)
    signal clicked

    implicitWidth: label.implicitWidth + 28
    implicitHeight: label.implicitHeight + 14
    opacity: ZervaStyle.buttonOpacity(isDisabled)

    Rectangle {
        objectName: "buttonFill"
        anchors.fill: parent
        radius: height / 2
        color: ZervaStyle.primaryFill(ZervaPaper.dark, root.tint)
    }
    Row {
        id: label
        anchors.centerIn: parent
        spacing: 6
        ZSymbol {
            anchors.verticalCenter: parent.verticalCenter
            visible: root.icon !== ""
            name: root.icon
            size: 12
            font.weight: Font.DemiBold
            color: root.foreground
        }
        Text {
            objectName: "buttonTitle"
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: root.title
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(13)
            font.weight: Font.DemiBold
            color: root.foreground
        }
    }
    MouseArea {
        anchors.fill: parent
        enabled: !root.isDisabled
        onClicked: root.clicked()
    }
}
