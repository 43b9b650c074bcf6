import QtQuick
import Zerva

// Stand-in until the page is built.
Item {
    id: root
    required property var vm
    property bool dark: false
    PlaceholderPage { anchors.fill: parent; title: "对话"; dark: root.dark }
}
