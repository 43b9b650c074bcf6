import QtQuick
import Zerva

// The popup that the tray icon opens (made frameless by its owner).
Window {
    id: root
    required property var model
    property bool dark: false
    color: "transparent"
    width: panel.width
    height: panel.height
    TrayPanel {
        id: panel
        model: root.model
        dark: root.dark
    }
}
