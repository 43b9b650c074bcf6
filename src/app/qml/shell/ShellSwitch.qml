import QtQuick

// A small switch: shows `checked` and reports a click as toggled(newValue); the owner decides whether the
// state changes.
Rectangle {
    id: root
    property bool checked: false
    property color tint: "#2F6FEB"
    signal toggled(bool value)
    implicitWidth: 30
    implicitHeight: 17
    radius: height / 2
    color: checked ? tint : Qt.rgba(0.5, 0.5, 0.5, 0.35)
    Rectangle {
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
