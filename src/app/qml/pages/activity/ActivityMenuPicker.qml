pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// A small menu picker: shows the chosen option's label (or `fallback` when none matches) and, when
// pressed, the options below it. `options` is a list of {label, value}; a choice reports `chosen(value)`.
Item {
    id: root
    property var options: []
    property int currentIndex: -1
    property string fallback: ""
    property real pickerWidth: 112
    property bool open: false
    signal chosen(var value)

    implicitWidth: root.pickerWidth
    implicitHeight: 24

    Rectangle {
        anchors.fill: parent
        radius: 6
        color: ZervaStyle.secondaryFill(ZervaPaper.dark)
        border.width: 0.7
        border.color: ZervaStyle.faintInk(ZervaPaper.dark, 0.12)
        Text {
            objectName: "pickerLabel"
            textFormat: Text.PlainText
            anchors.left: parent.left
            anchors.right: chevron.left
            anchors.leftMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            elide: Text.ElideRight
            text: root.currentIndex >= 0 && root.currentIndex < root.options.length ? root.options[root.currentIndex].label : root.fallback
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(11.5)
            color: ZervaPaper.ink
        }
        ZSymbol {
            id: chevron
            anchors.right: parent.right
            anchors.rightMargin: 6
            anchors.verticalCenter: parent.verticalCenter
            name: "chevron.down"
            size: 11
            color: ZervaPaper.inkSoft
        }
        ZervaClickArea {
            text: root.currentIndex >= 0 && root.currentIndex < root.options.length ? root.options[root.currentIndex].label : root.fallback
            anchors.fill: parent
            onClicked: root.open = !root.open
        }
    }
    // The open menu lives on the window's content item, above every card that would clip it; a press
    // anywhere else closes it.
    readonly property Item menuLayer: root.Window.window ? root.Window.window.contentItem : root
    // Esc closes it too, and the arrows walk its options.
    ZervaModalScope {
        parent: root.menuLayer
        anchors.fill: parent
        visible: root.open
        active: root.open
        arrowKeys: true
        z: 999
        onEscaped: root.open = false
        MouseArea {
            anchors.fill: parent
            onClicked: root.open = false
        }
        Rectangle {
            id: menu
            objectName: "pickerMenu"
            x: root.open ? root.mapToItem(root.menuLayer, 0, 0).x : 0
            y: root.open ? root.mapToItem(root.menuLayer, 0, root.height + 3).y : 0
            width: root.width
            height: menuColumn.implicitHeight + 8
            radius: 8
            color: ZervaPaper.surface
            border.width: 0.7
            border.color: ZervaStyle.faintInk(ZervaPaper.dark, 0.14)
            Column {
                id: menuColumn
                x: 4
                y: 4
                width: menu.width - 8
                Repeater {
                    model: root.options
                    delegate: Rectangle {
                        id: option
                        required property var modelData
                        required property int index
                        width: menuColumn.width
                        height: 24
                        radius: 5
                        color: option.index === root.currentIndex ? ZervaPaper.fade(ZervaPaper.accent, 0.14) : "transparent"
                        Text {
                            id: optionText
                            textFormat: Text.PlainText
                            anchors.verticalCenter: parent.verticalCenter
                            x: 8
                            width: parent.width - 12
                            elide: Text.ElideRight
                            text: option.modelData.label
                            font.family: ZervaStyle.fontFamily
                            font.pointSize: ZervaStyle.pt(11.5)
                            color: ZervaPaper.ink
                        }
                        ZervaClickArea {
                            text: option.modelData.label
                            anchors.fill: parent
                            onClicked: {
                                root.open = false;
                                root.chosen(option.modelData.value);
                            }
                        }
                    }
                }
            }
        }
    }
}
