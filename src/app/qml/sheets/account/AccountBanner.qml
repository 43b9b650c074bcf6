import QtQuick
import Zerva

// A message strip: symbol and text in the tint, on the tint at low opacity.
Rectangle {
    id: root
    property string text
    property color tint: ZervaPaper.statusPositive
    property string icon: "checkmark.circle.fill"
    property bool dark: ZervaPaper.dark
    height: label.implicitHeight + 18
    radius: 10
    color: Qt.rgba(tint.r, tint.g, tint.b, dark ? 0.16 : 0.10)
    ZSymbol {
        id: glyph
        x: 12
        anchors.verticalCenter: parent.verticalCenter
        name: root.icon
        size: 12
        color: root.tint
    }
    Text {
        id: label
        textFormat: Text.PlainText
        anchors.left: glyph.right
        anchors.leftMargin: 8
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        wrapMode: Text.Wrap
        text: root.text
        color: root.tint
        font.pointSize: ZervaStyle.pt(11)
    }
}
