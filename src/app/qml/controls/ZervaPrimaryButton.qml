import QtQuick
import QtQuick.Templates as T
import Zerva

// The filled capsule button of primary actions. `tint` (a colour) replaces the accent fill; `symbol` names
// the glyph before the title.
T.AbstractButton {
    id: root
    property string title
    property string symbol
    property var tint
    property bool isDisabled: false
    readonly property color foreground: ZervaStyle.primaryForeground(ZervaPaper.dark, tint)

    text: title
    enabled: !isDisabled
    focusPolicy: Qt.TabFocus // qmllint disable
    hoverEnabled: true
    implicitWidth: label.implicitWidth + 28
    implicitHeight: label.implicitHeight + 14
    opacity: ZervaStyle.buttonOpacity(isDisabled)
    Accessible.name: title
    // A screen reader presses it as a click does.
    Accessible.onPressAction: clicked()
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    background: Rectangle {
        objectName: "buttonFill"
        radius: height / 2
        color: ZervaStyle.primaryFill(ZervaPaper.dark, root.tint)
        ZervaFocusRing { control: root; cornerRadius: parent.radius }
    }
    Row {
        id: label
        anchors.centerIn: parent
        spacing: 6
        ZSymbol {
            anchors.verticalCenter: parent.verticalCenter
            visible: root.symbol !== ""
            name: root.symbol
            size: 12
            font.weight: Font.DemiBold
            color: root.foreground
        }
        Text {
            objectName: "buttonTitle"
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: root.title
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(13)
            font.weight: Font.DemiBold
            color: root.foreground
        }
    }
}
