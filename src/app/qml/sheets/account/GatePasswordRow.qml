import QtQuick
import QtQuick.Templates as T
import Zerva

// The gate's password row: a field that hides or shows its text, with an optional eye button.
Rectangle {
    id: root
    property string placeholder
    property string text
    property bool plain: false
    property bool showEye: false
    property bool dark: false
    signal edited(string text)
    signal toggled()
    signal accepted()

    height: 38
    radius: 10
    color: root.dark ? Qt.rgba(1, 1, 1, 0.08) : Qt.rgba(ZervaPaper.ink.r, ZervaPaper.ink.g, ZervaPaper.ink.b, 0.05)
    T.TextField {
        id: input
        // A template field has no size of its own: that of its text, as a plain text input has.
        implicitWidth: contentWidth + leftPadding + rightPadding
        implicitHeight: contentHeight + topPadding + bottomPadding
        objectName: "passwordInput"
        anchors.left: parent.left
        anchors.right: eye.visible ? eye.left : parent.right
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        clip: true
        text: root.text
        echoMode: root.plain ? TextInput.Normal : TextInput.Password
        color: ZervaPaper.ink
        font.family: ZervaStyle.fontFamily
        font.pointSize: ZervaStyle.pt(13)
        selectByMouse: true
        background: null
        Accessible.name: root.placeholder
        onTextEdited: root.edited(text)
        onAccepted: root.accepted()
    }
    ZervaFocusRing { control: input; anchors.fill: root; cornerRadius: root.radius }
    Text {
        textFormat: Text.PlainText
        anchors.fill: input
        verticalAlignment: Text.AlignVCenter
        visible: input.text.length === 0
        text: root.placeholder
        color: Qt.rgba(ZervaPaper.inkSoft.r, ZervaPaper.inkSoft.g, ZervaPaper.inkSoft.b, 0.7)
        font: input.font
    }
    ZSymbol {
        id: eye
        objectName: "passwordEye"
        visible: root.showEye
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        name: root.plain ? "eye.slash" : "eye"
        size: 13
        color: ZervaPaper.inkSoft
        // Not a Tab stop: the form tabs from its fields to its button; a screen reader still presses it.
        ZervaClickArea {
            text: root.plain ? "隐藏密码" : "显示密码"
            focusPolicy: Qt.NoFocus // qmllint disable
            anchors.fill: parent
            anchors.margins: -4
            onClicked: root.toggled()
        }
    }
}
