import QtQuick
import Zerva

// A plain text button of the account tabs.
Text {
    id: root
    textFormat: Text.PlainText
    property bool isDisabled: false
    property color tint: ZervaPaper.accent
    signal clicked()
    color: isDisabled ? Qt.rgba(ZervaPaper.inkSoft.r, ZervaPaper.inkSoft.g, ZervaPaper.inkSoft.b, 0.4) : tint
    font.pointSize: ZervaStyle.pt(11)
    font.weight: Font.Medium
    ZervaClickArea { text: root.text; anchors.fill: parent; anchors.margins: -4; enabled: !root.isDisabled; onClicked: root.clicked() }
}
