import QtQuick
import Zerva

Window {
    id: root
    objectName: "mainWindow"
    title: "Zerva"
    width: 1120
    height: 740
    minimumWidth: 920
    minimumHeight: 620
    visible: true
    required property var vm
    required property var shell
    required property var commands
    property var appearance: null
    readonly property bool dark: ZervaPaper.dark
    color: ZervaPaper.paper

    WindowMenuBar {
        id: menuBar
        width: parent.width
        commands: root.commands
        overlay: root.contentItem
    }

    MainSplitView {
        anchors.top: menuBar.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        vm: root.vm
        shell: root.shell
        appearance: root.appearance
        dark: root.dark
    }

    // The app's commands, also in the window's menus above.
    Shortcut {
        sequence: "Ctrl+N"
        enabled: root.commands.newChatAvailable
        onActivated: root.commands.newChat()
    }
    Shortcut { sequence: "Ctrl+R"; onActivated: root.commands.rescan() }
    Shortcut { sequence: "Ctrl+L"; onActivated: root.commands.showLogs() }
    Shortcut { sequence: "Ctrl+."; onActivated: root.commands.emergencyStop() }
    Shortcut { sequence: "Ctrl+Shift+C"; onActivated: root.commands.copyPairingLink() }
    Shortcut { sequence: "Ctrl+Q"; onActivated: root.commands.quit() }
}
