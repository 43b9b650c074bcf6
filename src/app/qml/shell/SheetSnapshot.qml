import QtQuick
import Zerva

// A sheet drawn on its own for the screenshot set (the setup sheet, the run log), built from the view model.
Item {
    id: root
    required property var vm
    // The sheet's file name without ".qml" under qml/sheets.
    required property string sheet
    property bool dark: false
    ZervaPaperBackground { anchors.fill: parent }
    Loader {
        anchors.fill: parent
        Component.onCompleted: setSource("qrc:/Zerva/qml/sheets/" + root.sheet + ".qml",
                                         { "vm": root.vm, "dark": root.dark })
    }
}
