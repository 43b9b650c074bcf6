import QtQuick

// A settings row that leads elsewhere: title, an optional value, a chevron; the whole row is clickable.
Item {
    id: root
    property string title: ""
    property string value: ""
    property bool warning: false
    property bool dark: false
    signal clicked()
    ShellColors { id: colors; dark: root.dark }
    width: parent ? parent.width : 0
    height: 24
    Text {
        anchors.verticalCenter: parent.verticalCenter
        text: root.title
        color: colors.ink
        font.pixelSize: 13
    }
    Row {
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        spacing: 6
        Text {
            objectName: "value"
            visible: root.value !== ""
            anchors.verticalCenter: parent.verticalCenter
            text: root.value
            color: root.warning ? colors.statusWarning : colors.inkSoft
            font.pixelSize: 11
        }
        ShellGlyph { symbol: "chevron.right"; size: 10; color: colors.alpha(colors.inkSoft, 0.6) }
    }
    MouseArea {
        anchors.fill: parent
        onClicked: root.clicked()
    }
}
