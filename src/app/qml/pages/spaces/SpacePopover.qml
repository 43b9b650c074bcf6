pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// A popover over the whole page: a card at (cardX, cardY) on `surface`, closed by a click outside it.
// The caller places it over the page and binds `open`; `dismissed` reports a click outside or Esc. While
// open it holds the keyboard (Tab, the arrows walk its controls).
ZervaModalScope {
    id: root
    property bool open: false
    property real cardX: 0
    property real cardY: 0
    property real padding: 16
    property real cardWidth: 256
    default property alias content: column.data
    signal dismissed()

    visible: open
    active: open
    arrowKeys: true
    onEscaped: dismissed()
    z: 100

    MouseArea {
        objectName: "popoverOutside"
        anchors.fill: parent
        onClicked: root.dismissed()
    }
    Item {
        id: card
        objectName: "popoverCard"
        // The card and its shadow stay inside the popover's area, off the menu bar and the sidebar beside it.
        readonly property real edge: Math.max(8, cardShadow.margin)
        x: Math.max(edge, Math.min(root.cardX, root.width - width - edge))
        y: Math.max(edge, Math.min(root.cardY, root.height - height - edge))
        width: root.cardWidth
        height: column.implicitHeight + 2 * root.padding
        ZShadow {
            id: cardShadow
            anchors.fill: parent
            anchors.margins: -margin
            radius: 12
            color: ZervaPaper.dark ? Qt.rgba(0, 0, 0, 0.35) : ZervaPaper.fade(ZervaPaper.ink, 0.12)
            blur: 10
            offsetY: 3
        }
        Rectangle {
            anchors.fill: parent
            radius: 12
            color: ZervaPaper.surface
            border.width: 0.6
            border.color: ZervaStyle.faintInk(ZervaPaper.dark, 0.1)
        }
        MouseArea { anchors.fill: parent }
        Column {
            id: column
            x: root.padding
            y: root.padding
            width: parent.width - 2 * root.padding
            spacing: 12
        }
    }
}
