pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// A system notice of the room, as a small centred pill.
Item {
    id: root
    property var row: ({})
    implicitHeight: pill.implicitHeight
    SpaceCapsule {
        id: pill
        objectName: "notice"
        anchors.horizontalCenter: parent.horizontalCenter
        text: root.row.content ?? ""
        weight: Font.Normal
        hPad: 10
        vPad: 3.5
    }
}
