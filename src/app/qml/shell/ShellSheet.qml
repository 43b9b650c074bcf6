import QtQuick

// An in-window modal sheet: dims the window, centres its content and closes on a click outside it.
Item {
    id: root
    property bool shown: false
    property bool dark: false
    property real sheetWidth: 460
    property real sheetHeight: 500
    default property alias content: panel.data
    signal closeRequested()
    anchors.fill: parent
    visible: shown
    z: 10
    ShellColors { id: colors; dark: root.dark }
    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, root.dark ? 0.45 : 0.25)
        MouseArea {
            anchors.fill: parent
            onClicked: root.closeRequested()
        }
    }
    Rectangle {
        id: panel
        anchors.centerIn: parent
        width: root.sheetWidth
        height: root.sheetHeight
        radius: 12
        clip: true
        color: colors.paper
        border.width: 0.5
        border.color: colors.hairline
        MouseArea { anchors.fill: parent }
    }
}
