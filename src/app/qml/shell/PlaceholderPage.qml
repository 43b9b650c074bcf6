import QtQuick

// Stand-in for a page or sheet that lands later: its title, and a close button when it is a sheet.
Item {
    id: root
    property string title: ""
    property bool dark: false
    property bool closable: false
    signal closeRequested()
    ShellColors { id: colors; dark: root.dark }
    Text {
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.margins: 28
        text: root.title
        color: colors.ink
        font.pixelSize: 22
        font.weight: Font.DemiBold
    }
    Rectangle {
        visible: root.closable
        objectName: "placeholderClose"
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 20
        width: 28
        height: 28
        radius: 14
        color: root.dark ? Qt.rgba(1, 1, 1, 0.08) : colors.alpha(colors.ink, 0.05)
        ShellGlyph {
            anchors.centerIn: parent
            symbol: "xmark"
            size: 12
            color: colors.inkSoft
        }
        MouseArea {
            anchors.fill: parent
            onClicked: root.closeRequested()
        }
    }
}
