import QtQuick
import Zerva

// The quiet capsule button: a translucent surface with a faint rim.
Item {
    id: root
    property string title
    property string icon
    property bool isDisabled: false
    signal clicked

    implicitWidth: label.implicitWidth + 24
    implicitHeight: label.implicitHeight + 13
    opacity: ZervaStyle.buttonOpacity(isDisabled)

    Rectangle {
        objectName: "buttonFill"
        anchors.fill: parent
        radius: height / 2
        color: ZervaStyle.secondaryFill(ZervaPaper.dark)
        border.width: 0.7
        border.color: ZervaStyle.faintInk(ZervaPaper.dark, 0.08)
    }
    Row {
        id: label
        anchors.centerIn: parent
        spacing: 5
        ZSymbol {
            anchors.verticalCenter: parent.verticalCenter
            visible: root.icon !== ""
            name: root.icon
            size: 11.5
            font.weight: Font.Medium
            color: ZervaPaper.ink
        }
        Text {
            objectName: "buttonTitle"
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: root.title
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(12.5)
            font.weight: Font.Medium
            color: ZervaPaper.ink
        }
    }
    MouseArea {
        anchors.fill: parent
        enabled: !root.isDisabled
        onClicked: root.clicked()
    }
}
