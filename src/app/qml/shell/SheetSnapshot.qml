import QtQuick
import Zerva

// A sheet drawn on its own for the screenshot set (the setup sheet, the run log).
Rectangle {
    id: root
    property string title: ""
    property bool dark: false
    ShellColors { id: colors; dark: root.dark }
    color: colors.paper
    PlaceholderPage {
        anchors.fill: parent
        title: root.title
        dark: root.dark
        closable: true
    }
}
