import QtQuick
import Zerva

// One labelled row of a sheet's form: the label on the left, the control (the row's content) at the right
// in a column of `controlWidth`.
Item {
    id: root
    property string label
    property real controlWidth: 310
    default property alias control: slot.data
    implicitHeight: Math.max(labelText.implicitHeight, slot.children.length > 0 ? slot.children[0].height : 0)

    Text {
        id: labelText
        textFormat: Text.PlainText
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        text: root.label
        font.family: ZervaStyle.fontFamily
        font.pointSize: ZervaStyle.pt(12.5)
        color: ZervaPaper.ink
    }
    Item {
        id: slot
        anchors.right: parent.right
        anchors.top: parent.top
        width: root.controlWidth
        height: root.implicitHeight
    }
}
