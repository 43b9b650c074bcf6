import QtQuick
import Zerva

// Where the keyboard is: a ring just outside its control, shown only while focus came by the keyboard
// (Tab, the arrows), so a click or a screenshot shows none.
Rectangle {
    objectName: "focusRing"
    // A button (visual focus) or a text field (the reason its focus came).
    property var control: parent
    property real cornerRadius: 6
    property real gap: 2
    anchors.fill: parent
    anchors.margins: -gap
    radius: cornerRadius + gap
    z: 100
    color: "transparent"
    border.width: 2
    border.color: ZervaPaper.fade(ZervaPaper.accent, 0.85)
    // A text field has no visual focus of its own: the reason it took the focus tells.
    visible: control !== null && (control.visualFocus === true
             || (control.visualFocus === undefined && control.activeFocus
                 && (control.focusReason === Qt.TabFocusReason || control.focusReason === Qt.BacktabFocusReason))) // qmllint disable
}
