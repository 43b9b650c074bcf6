import QtQuick
import Zerva

// A menu picker's closed face: the chosen option's label and a chevron; a click asks the page's menu
// host to list the options below it.
Item {
    id: root
    property var menuHost
    property var options: []
    property string value
    // Shown when the value matches no option.
    property string fallbackLabel: value
    signal chosen(string value)

    readonly property string shownLabel: {
        for (let i = 0; i < options.length; ++i)
            if (options[i].value === value)
                return options[i].label;
        return fallbackLabel;
    }

    implicitWidth: 240
    implicitHeight: 28

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: ZervaStyle.textFieldFill(ZervaPaper.dark)
        border.width: 0.6
        border.color: ZervaStyle.faintInk(ZervaPaper.dark, 0.1)
    }
    Text {
        objectName: "pickerLabel"
        anchors.left: parent.left
        anchors.leftMargin: 10
        anchors.right: chevron.left
        anchors.rightMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        elide: Text.ElideRight
        textFormat: Text.PlainText
        text: root.shownLabel
        font.family: ZervaStyle.fontFamily
        font.pointSize: ZervaStyle.pt(12)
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
        text: root.shownLabel
        anchors.fill: parent
        onClicked: root.menuHost.show(root, root.options, root.value, (value) => root.chosen(value))
    }
}
