pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// A clickable capsule of the room header in the subtle fill (or on `surface` with a rim when `raised`).
Rectangle {
    id: root
    property bool raised: false
    default property alias content: row.data
    // Its name for a screen reader: the capsule draws only what its user puts in.
    property string accessibleName
    signal clicked()

    implicitWidth: row.implicitWidth + 18
    implicitHeight: 26
    radius: height / 2
    color: raised ? ZervaPaper.fade(ZervaPaper.surface, ZervaPaper.dark ? 0.78 : 0.92)
                  : (ZervaPaper.dark ? Qt.rgba(1, 1, 1, 0.08) : ZervaPaper.fade(ZervaPaper.ink, 0.05))
    border.width: raised ? 0.6 : 0
    border.color: ZervaStyle.faintInk(ZervaPaper.dark, 0.1)
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 5
    }
    ZervaClickArea {
        text: root.accessibleName
        anchors.fill: parent
        onClicked: root.clicked()
    }
}
