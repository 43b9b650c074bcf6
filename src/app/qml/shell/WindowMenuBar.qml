pragma ComponentBehavior: Bound

import QtQuick
import Zerva

// The window's menu bar: the app's commands under "文件" and "Zerva", each entry with its shortcut, as a
// Linux desktop app shows them. A menu opens below its title; a click outside or on an entry closes it.
// The shortcuts themselves are the window's (Main.qml).
Item {
    id: root
    objectName: "windowMenuBar"
    required property var commands
    // The item the open menu is drawn in: the whole window, so it lies over the pages.
    required property Item overlay
    property int openIndex: -1

    implicitHeight: 26
    height: implicitHeight

    Rectangle {
        anchors.fill: parent
        color: ZervaPaper.fade(ZervaPaper.paper, ZervaPaper.dark ? 0.65 : 0.72)
    }
    ZervaHairline { anchors.bottom: parent.bottom; width: parent.width }

    Row {
        id: titles
        x: 6
        height: parent.height
        Repeater {
            id: titleRepeater
            model: root.commands.menus
            delegate: Rectangle {
                id: title
                required property var modelData
                required property int index
                objectName: "menuTitle-" + modelData.title
                width: titleText.implicitWidth + 20
                height: titles.height - 4
                y: 2
                radius: 5
                color: root.openIndex === index || titleHover.hovered
                       ? ZervaPaper.fade(ZervaPaper.accent, 0.12) : "transparent"
                Text {
                    id: titleText
                    textFormat: Text.PlainText
                    anchors.centerIn: parent
                    text: title.modelData.title
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(12)
                    color: ZervaPaper.ink
                }
                ZervaClickArea {
                    text: title.modelData.title
                    id: titleHover
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: root.openIndex = root.openIndex === title.index ? -1 : title.index
                    // Moving along the bar with a menu open opens the one under the pointer.
                    onHoveredChanged: if (hovered && root.openIndex >= 0) root.openIndex = title.index
                }
            }
        }
    }

    // The open menu, over everything else in the window.
    ZervaModalScope {
        parent: root.overlay
        anchors.fill: parent
        visible: root.openIndex >= 0
        active: visible
        arrowKeys: true
        onEscaped: root.openIndex = -1
        z: 1000
        MouseArea {
            anchors.fill: parent
            onClicked: root.openIndex = -1
        }
        SurfaceCard {
            id: menu
            objectName: "windowMenu"
            readonly property var entries: root.openIndex >= 0 && root.openIndex < root.commands.menus.length
                                           ? root.commands.menus[root.openIndex].items : []
            readonly property Item anchorTitle: root.openIndex >= 0 ? titleRepeater.itemAt(root.openIndex) : null
            x: anchorTitle !== null ? root.mapToItem(root.overlay, titles.x + anchorTitle.x, 0).x : 0
            y: root.mapToItem(root.overlay, 0, root.height).y + 2
            width: 280
            padding: 6
            elevated: true
            Repeater {
                model: menu.entries
                delegate: Item {
                    id: entry
                    required property var modelData
                    width: menu.width - 2 * menu.padding
                    height: modelData.separator === true ? 9 : 28
                    ZervaHairline {
                        visible: entry.modelData.separator === true
                        anchors.centerIn: parent
                        width: parent.width - 12
                    }
                    Rectangle {
                        objectName: "windowMenuItem"
                        property string title: entry.modelData.title ?? ""
                        visible: entry.modelData.separator !== true
                        anchors.fill: parent
                        radius: 6
                        color: itemHover.hovered ? ZervaPaper.fade(ZervaPaper.accent, 0.12) : "transparent"
                        Text {
                            textFormat: Text.PlainText
                            anchors.left: parent.left
                            anchors.leftMargin: 10
                            anchors.verticalCenter: parent.verticalCenter
                            text: entry.modelData.title ?? ""
                            font.family: ZervaStyle.fontFamily
                            font.pointSize: ZervaStyle.pt(12.5)
                            color: ZervaPaper.ink
                        }
                        Text {
                            objectName: "windowMenuShortcut"
                            textFormat: Text.PlainText
                            anchors.right: parent.right
                            anchors.rightMargin: 10
                            anchors.verticalCenter: parent.verticalCenter
                            text: entry.modelData.shortcut ?? ""
                            font.family: ZervaStyle.fontFamily
                            font.pointSize: ZervaStyle.pt(11.5)
                            color: ZervaPaper.inkSoft
                        }
                        ZervaClickArea {
                            text: entry.modelData.title ?? ""
                            id: itemHover
                            anchors.fill: parent
                            hoverEnabled: true
                            onClicked: {
                                root.openIndex = -1
                                root.commands.run(entry.modelData.command)
                            }
                        }
                    }
                }
            }
        }
    }
}
