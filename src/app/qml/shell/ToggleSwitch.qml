import QtQuick
import Zerva

// The shell's small switch: shows `checked` and reports a click as toggled(newValue); the owner decides
// whether the state changes. Tinted with the palette's accent.
Rectangle {
    id: root
    property bool checked: false
    signal toggled(bool value)
    implicitWidth: 30
    implicitHeight: 17
    radius: height / 2
    color: checked ? ZervaPaper.accent : ZervaStyle.faintInk(ZervaPaper.dark, 0.16)
    border.width: 0.5
    border.color: ZervaStyle.faintInk(ZervaPaper.dark, 0.08)
    ZShadow {
        anchors.fill: knob
        anchors.margins: -margin
        radius: knob.radius
        color: Qt.rgba(0, 0, 0, 0.18)
        blur: 3
        offsetY: 1
    }
    Rectangle {
        id: knob
        width: parent.height - 4
        height: width
        radius: width / 2
        y: 2
        x: root.checked ? root.width - width - 2 : 2
        color: "white"
        Behavior on x { NumberAnimation { duration: 120 } }
    }
    MouseArea {
        anchors.fill: parent
        onClicked: root.toggled(!root.checked)
    }
}
