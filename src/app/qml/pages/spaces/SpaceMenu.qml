pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// A small menu as a popover: items {title, icon, destructive, divider (a line above it)}; `triggered`
// reports the chosen item's index, and the menu closes.
SpacePopover {
    id: root
    property var items: []
    signal triggered(int index)
    padding: 5
    cardWidth: 200

    Column {
        width: parent.width
        spacing: 0
        Repeater {
            model: root.items
            delegate: Column {
                id: entry
                required property var modelData
                required property int index
                width: parent.width
                Rectangle {
                    visible: entry.modelData.divider ?? false
                    width: parent.width
                    height: 9
                    color: "transparent"
                    ZervaHairline {
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width
                    }
                }
                Rectangle {
                    objectName: "menuItem"
                    property string title: entry.modelData.title
                    width: parent.width
                    height: 26
                    radius: 6
                    color: hover.hovered ? ZervaStyle.faintInk(ZervaPaper.dark, 0.06) : "transparent"
                    Row {
                        id: line
                        anchors.verticalCenter: parent.verticalCenter
                        x: 8
                        width: parent.width - 16
                        spacing: 7
                        ZSymbol {
                            id: mark
                            width: 14
                            visible: (entry.modelData.icon ?? "").length > 0
                            name: entry.modelData.icon ?? ""
                            size: 11
                            color: entry.modelData.destructive ? ZervaPaper.statusDanger : ZervaPaper.inkSoft
                        }
                        Text {
                            // A long name ends in an ellipsis inside the card, as the sidebar's do.
                            width: line.width - (mark.visible ? mark.width + line.spacing : 0)
                            elide: Text.ElideRight
                            text: entry.modelData.title
                            textFormat: Text.PlainText
                            color: entry.modelData.destructive ? ZervaPaper.statusDanger : ZervaPaper.ink
                            font.family: ZervaStyle.fontFamily
                            font.pointSize: ZervaStyle.pt(12)
                        }
                    }
                    ZervaClickArea {
                        text: entry.modelData.title
                        id: hover
                        anchors.fill: parent
                        hoverEnabled: true
                        onClicked: {
                            root.dismissed();
                            root.triggered(entry.index);
                        }
                    }
                }
            }
        }
    }
}
