import QtQuick
import Zerva

// The card container: content in a padded column on a rounded surface with a faint rim, and a soft drop
// shadow when elevated. Content is clipped to the card's bounds.
Item {
    id: root
    property real padding: 16
    property bool elevated: false
    default property alias content: column.data
    readonly property var shadow: ZervaStyle.cardShadow(ZervaPaper.dark, elevated)

    implicitWidth: column.implicitWidth + 2 * padding
    implicitHeight: column.implicitHeight + 2 * padding

    ZShadow {
        id: shadowItem
        objectName: "cardShadow"
        anchors.fill: parent
        anchors.margins: -margin
        visible: root.elevated
        radius: 14
        color: root.shadow.color
        blur: root.shadow.blur
        offsetY: root.shadow.offsetY
    }
    Rectangle {
        anchors.fill: parent
        radius: 14
        color: ZervaStyle.cardFill(ZervaPaper.dark)
        clip: true

        Column {
            id: column
            x: root.padding
            y: root.padding
            width: parent.width - 2 * root.padding
            spacing: 0
        }
    }
    Rectangle {
        anchors.fill: parent
        radius: 14
        color: "transparent"
        border.width: 0.6
        border.color: ZervaStyle.faintInk(ZervaPaper.dark, 0.08)
    }
}
