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

    // Where the keyboard is: a list that makes its rows anew (its model changed under a switch or a row just
    // pressed) takes the focused control away, and the keyboard would start over at the top. Its successor,
    // the shown control of the same name in the same place, takes the focus instead.
    property var keyboardPlace: null
    // The control itself: the property empties when the control is destroyed.
    property Item keyboardItem: null
    onActiveFocusItemChanged: {
        const item = activeFocusItem;
        if (item !== null && item !== contentItem && item.activeFocusOnTab) {
            keyboardItem = item;
            keyboardPlace = { "name": item.objectName, "text": String(item.text ?? ""),
                              "parentName": item.parent ? item.parent.objectName : "", "visual": item.visualFocus === true };
        } else {
            Qt.callLater(root.restoreKeyboardPlace);
        }
    }
    function restoreKeyboardPlace() {
        const place = keyboardPlace;
        const now = activeFocusItem;
        if (place === null || keyboardItem !== null || (now !== null && now !== contentItem && now.activeFocusOnTab))
            return;
        keyboardPlace = null;
        const found = successor(contentItem, place, 0);
        if (found !== null)
            found.forceActiveFocus(place.visual ? Qt.TabFocusReason : Qt.OtherFocusReason); // qmllint disable
    }
    function successor(item: Item, place: var, depth: int): Item {
        if (!item.visible || depth > 200)
            return null;
        if (item.activeFocusOnTab && item.enabled && item.objectName === place.name && String(item.text ?? "") === place.text
                && (item.parent ? item.parent.objectName : "") === place.parentName)
            return item;
        for (let i = 0; i < item.children.length; ++i) {
            const found = successor(item.children[i], place, depth + 1);
            if (found !== null)
                return found;
        }
        return null;
    }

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
