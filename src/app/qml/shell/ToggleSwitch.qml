import QtQuick
import QtQuick.Templates as T
import Zerva

// The shell's small switch: shows `isOn` and reports a click, Space or Return as switched(newValue); the
// owner decides whether the state changes. Tinted with the palette's accent. `text` is its name for a
// screen reader (the row's label beside it), which reads it as a check box.
T.Switch {
    id: root
    property bool isOn: false
    signal switched(bool value)
    // The switch flips itself on a click; it goes back to the owner's value at once, and the owner says.
    checked: isOn
    focusPolicy: Qt.TabFocus // qmllint disable
    hoverEnabled: true
    implicitWidth: 30
    implicitHeight: 17
    Accessible.name: text
    onToggled: {
        const wanted = checked;
        checked = Qt.binding(() => root.isOn);
        switched(wanted);
    }
    // A screen reader toggles it as a click does.
    Accessible.onPressAction: switched(!isOn)
    Accessible.onToggleAction: switched(!isOn)
    Keys.onReturnPressed: switched(!isOn)
    Keys.onEnterPressed: switched(!isOn)

    // Drawn as a child rather than the indicator: the knob's id would make a deferred indicator immediate.
    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: root.checked ? ZervaPaper.accent : ZervaStyle.faintInk(ZervaPaper.dark, 0.16)
        border.width: 0.5
        border.color: ZervaStyle.faintInk(ZervaPaper.dark, 0.08)
        ZShadow {
            anchors.fill: knob
            anchors.margins: -margin
            radius: knob.radius
            color: Qt.rgba(0, 0, 0, 0.18)
            blur: 3
            offsetY: 1
        }
        Rectangle {
            id: knob
            width: parent.height - 4
            height: width
            radius: width / 2
            y: 2
            x: root.checked ? root.width - width - 2 : 2
            color: "white"
            Behavior on x { NumberAnimation { duration: 120 } }
        }
        ZervaFocusRing { control: root; cornerRadius: parent.radius }
    }
}
