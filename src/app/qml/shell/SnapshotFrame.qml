pragma ComponentBehavior: Bound

import QtQuick
import Zerva

// One screenshot: the root split view and, in demonstration shots, painted window buttons over it.
Item {
    id: root
    required property var vm
    required property var shell
    property bool dark: false
    property bool decorated: false

    MainSplitView {
        anchors.fill: parent
        vm: root.vm
        shell: root.shell
        dark: root.dark
    }

    Row {
        objectName: "windowButtons"
        visible: root.decorated
        x: 18
        y: 14
        spacing: 8
        Repeater {
            model: [Qt.rgba(1.0, 0.373, 0.341, 1), Qt.rgba(0.996, 0.737, 0.18, 1), Qt.rgba(0.157, 0.784, 0.251, 1)]
            delegate: Rectangle {
                required property color modelData
                width: 12
                height: 12
                radius: 6
                color: modelData
            }
        }
    }
}
