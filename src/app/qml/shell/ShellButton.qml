import QtQuick

// A plain secondary button until the shared controls land.
Rectangle {
    id: root
    property string title: ""
    property bool dark: false
    signal clicked()
    ShellColors { id: colors; dark: root.dark }
    implicitWidth: label.implicitWidth + 20
    implicitHeight: 26
    radius: 8
    color: colors.alpha(colors.ink, 0.06)
    border.width: 0.5
    border.color: colors.hairline
    Text {
        id: label
        anchors.centerIn: parent
        text: root.title
        color: colors.ink
        font.pixelSize: 12
        font.weight: Font.Medium
    }
    MouseArea {
        anchors.fill: parent
        onClicked: root.clicked()
    }
}
