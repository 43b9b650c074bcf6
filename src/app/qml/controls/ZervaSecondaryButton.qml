import QtQuick
import QtQuick.Templates as T
import Zerva

// The quiet capsule button: a translucent surface with a faint rim; `symbol` names the glyph before the
// title.
T.AbstractButton {
    id: root
    property string title
    property string symbol
    property bool isDisabled: false

    text: title
    enabled: !isDisabled
    focusPolicy: Qt.TabFocus // qmllint disable
    hoverEnabled: true
    implicitWidth: label.implicitWidth + 24
    implicitHeight: label.implicitHeight + 13
    opacity: ZervaStyle.buttonOpacity(isDisabled)
    Accessible.name: title
    // A screen reader presses it as a click does.
    Accessible.onPressAction: clicked()
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    background: Rectangle {
        objectName: "buttonFill"
        radius: height / 2
        color: ZervaStyle.secondaryFill(ZervaPaper.dark)
        border.width: 0.7
        border.color: ZervaStyle.faintInk(ZervaPaper.dark, 0.08)
        ZervaFocusRing { control: root; cornerRadius: parent.radius }
    }
    Row {
        id: label
        anchors.centerIn: parent
        spacing: 5
        ZSymbol {
            anchors.verticalCenter: parent.verticalCenter
            visible: root.symbol !== ""
            name: root.symbol
            size: 11.5
            font.weight: Font.Medium
            color: ZervaPaper.ink
        }
        Text {
            objectName: "buttonTitle"
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: root.title
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(12.5)
            font.weight: Font.Medium
            color: ZervaPaper.ink
        }
    }
}
