import QtQuick
import Zerva

// An in-window modal sheet: dims the window, centres its content on a rounded paper card with a painted
// shadow and closes on a click outside it. The content is made only while the sheet is shown (a repeater
// of one that the user of the sheet declares): a hidden sheet must run nothing, such as an account refresh
// or a scan. While shown it holds the keyboard: Tab walks its fields, Esc closes it.
ZervaModalScope {
    id: root
    property bool shown: false
    property bool dark: false
    property real sheetWidth: 460
    property real sheetHeight: 500
    default property alias content: panel.data
    signal closeRequested()
    anchors.fill: parent
    visible: shown
    active: shown
    onEscaped: closeRequested()
    z: 10
    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, root.dark ? 0.45 : 0.25)
        MouseArea {
            anchors.fill: parent
            onClicked: root.closeRequested()
            // The page beneath does not scroll while a sheet is up.
            onWheel: (wheel) => wheel.accepted = true
        }
    }
    ZShadow {
        anchors.fill: panel
        anchors.margins: -margin
        radius: 14
        color: Qt.rgba(0, 0, 0, root.dark ? 0.45 : 0.18)
        blur: 28
        offsetY: 10
    }
    // Square clipping would cut the rounded corners: a sheet keeps its drawing inside its bounds itself.
    Rectangle {
        id: panel
        anchors.centerIn: parent
        width: root.sheetWidth
        height: root.sheetHeight
        radius: 14
        color: ZervaPaper.paper
        MouseArea { anchors.fill: parent; onWheel: (wheel) => wheel.accepted = true }
    }
    Rectangle {
        anchors.fill: panel
        radius: 14
        color: "transparent"
        border.width: 0.5
        border.color: ZervaStyle.hairline(ZervaPaper.dark)
    }
}
