pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// A pop-up menu over a list of {value, label}: shows the selected label; a click opens the choices below
// it, a choice is reported as selected(value) and closes them.
Item {
    id: root
    property var items: []
    property var selection
    property bool open: false
    signal selected(var value)
    implicitHeight: 30
    z: open ? 20 : 0

    readonly property string currentLabel: {
        for (let i = 0; i < items.length; ++i)
            if (items[i].value === selection)
                return items[i].label;
        return "";
    }

    Rectangle {
        anchors.fill: parent
        radius: 9
        color: ZervaStyle.textFieldFill(ZervaPaper.dark)
        border.width: 0.6
        border.color: ZervaStyle.faintInk(ZervaPaper.dark, 0.08)
        Text {
            textFormat: Text.PlainText
            anchors.left: parent.left
            anchors.right: chevron.left
            anchors.leftMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            elide: Text.ElideRight
            text: root.currentLabel
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(12.5)
            color: ZervaPaper.ink
        }
        ZSymbol {
            id: chevron
            anchors.right: parent.right
            anchors.rightMargin: 9
            anchors.verticalCenter: parent.verticalCenter
            name: "chevron.down"
            size: 10
            color: ZervaPaper.inkSoft
        }
        ZervaClickArea {
            text: root.currentLabel
            objectName: "choiceMenuButton"
            anchors.fill: parent
            onClicked: root.open = !root.open
        }
    }
    // Esc closes the list, and the arrows walk its choices.
    ZervaModalScope {
        visible: root.open
        active: root.open
        arrowKeys: true
        y: root.height + 4
        width: root.width
        height: choices.implicitHeight + 8
        onEscaped: root.open = false
        Rectangle {
            objectName: "choiceMenuList"
            anchors.fill: parent
            radius: 9
            color: ZervaPaper.surface
            border.width: 0.6
            border.color: ZervaStyle.faintInk(ZervaPaper.dark, 0.14)
            Column {
                id: choices
                x: 4
                y: 4
                width: parent.width - 8
                Repeater {
                    model: root.items
                    delegate: Rectangle {
                        id: choice
                        required property var modelData
                        objectName: "choice"
                        width: choices.width
                        height: 28
                        radius: 6
                        color: hover.hovered ? ZervaPaper.fade(ZervaPaper.accent, 0.12) : "transparent"
                        HoverHandler { id: hover }
                        Text {
                            textFormat: Text.PlainText
                            anchors.left: parent.left
                            anchors.leftMargin: 8
                            anchors.verticalCenter: parent.verticalCenter
                            text: choice.modelData.label
                            font.family: ZervaStyle.fontFamily
                            font.pointSize: ZervaStyle.pt(12.5)
                            font.weight: choice.modelData.value === root.selection ? Font.DemiBold : Font.Normal
                            color: ZervaPaper.ink
                        }
                        ZervaClickArea {
                            text: choice.modelData.label
                            anchors.fill: parent
                            onClicked: {
                                root.open = false;
                                root.selected(choice.modelData.value);
                            }
                        }
                    }
                }
            }
        }
    }
}
