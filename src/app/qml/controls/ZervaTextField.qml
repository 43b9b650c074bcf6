import QtQuick
import QtQuick.Templates as T
import Zerva

// A styled one-line entry. The caller owns `text`: every edit is reported through `edited`, and the
// caller writes it back (text: model.value; onEdited: (value) => model.value = value).
Item {
    id: root
    property string placeholder
    property string text
    property bool isSecure: false
    property bool monospaced: false
    // What a screen reader calls the field: its placeholder unless the form names it.
    property string accessibleName: placeholder
    signal edited(string text)

    implicitWidth: 200
    implicitHeight: input.implicitHeight + 13

    Rectangle {
        anchors.fill: parent
        radius: 9
        color: ZervaStyle.textFieldFill(ZervaPaper.dark)
        border.width: 0.6
        border.color: ZervaStyle.faintInk(ZervaPaper.dark, 0.08)
    }
    T.TextField {
        id: input
        // A template field has no size of its own: that of its text, as a plain text input has.
        implicitWidth: contentWidth + leftPadding + rightPadding
        implicitHeight: contentHeight + topPadding + bottomPadding
        objectName: "fieldInput"
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        verticalAlignment: TextInput.AlignVCenter
        background: null
        clip: true
        text: root.text
        echoMode: root.isSecure ? TextInput.Password : TextInput.Normal
        font.family: root.monospaced ? ZervaStyle.monoFamily : ZervaStyle.fontFamily
        font.pointSize: ZervaStyle.pt(12.5)
        color: ZervaPaper.ink
        selectByMouse: true
        // Tab walks a form's fields in order (a row's key, then its value).
        activeFocusOnTab: true
        Accessible.name: root.accessibleName
        onTextEdited: root.edited(text)
    }
    ZervaFocusRing { control: input; cornerRadius: 9 }
    Text {
        objectName: "fieldPlaceholder"
        textFormat: Text.PlainText
        anchors.fill: input
        verticalAlignment: Text.AlignVCenter
        visible: input.text.length === 0
        text: root.placeholder
        elide: Text.ElideRight
        font: input.font
        color: ZervaPaper.fade(ZervaPaper.inkSoft, 0.8)
    }
}
