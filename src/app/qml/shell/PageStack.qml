import QtQuick
import Zerva

// The page the sidebar selected, made when it is shown and given the view model as it is made.
Item {
    id: root
    required property var vm
    property string page: "overview"
    property bool dark: false

    readonly property var pageFiles: ({
        "overview": "OverviewPage.qml",
        "agents": "AgentsPage.qml",
        "playground": "PlaygroundPage.qml",
        "spaces": "SpacesPage.qml",
        "workspaces": "ActivityPage.qml"
    })

    function show() {
        const file = root.pageFiles[root.page] ?? root.pageFiles["overview"];
        loader.setSource("qrc:/Zerva/qml/pages/" + file, { "vm": root.vm, "dark": root.dark });
    }
    onPageChanged: show()
    onDarkChanged: if (loader.item !== null) loader.item.dark = root.dark
    Component.onCompleted: show()

    Loader {
        id: loader
        objectName: "pageLoader"
        anchors.fill: parent
    }
}
