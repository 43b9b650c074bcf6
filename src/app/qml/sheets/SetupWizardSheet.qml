import QtQuick
import Zerva

// Stand-in until the sheet is built.
Item {
    id: root
    required property var vm
    property bool dark: false
    signal closeRequested()
    PlaceholderPage {
        anchors.fill: parent; title: "快速配置"; closable: true; dark: root.dark
        onCloseRequested: root.closeRequested()
    }
}
