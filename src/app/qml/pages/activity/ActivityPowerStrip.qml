import QtQuick
import QtQuick.Layouts
import Zerva

// The power guard strip: the sleep-prevention dot, title and battery line, and the switch, which only asks
// the view model; the strip redraws from the snapshot the power guard then reports.
SurfaceCard {
    id: root
    required property var vm
    readonly property var strip: ZervaActivity.powerStrip(root.vm.powerSnapshot ?? {})
    padding: 14

    RowLayout {
        width: parent.width
        spacing: 10
        ActivityDot {
            objectName: "powerDot"
            color: ZervaPaper[root.strip.dotRole]
            opacity: root.strip.dotOpacity
        }
        ColumnLayout {
            spacing: 2
            Text {
                textFormat: Text.PlainText
                text: "防休眠与电源守护"
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(13)
                font.weight: Font.DemiBold
                color: ZervaPaper.ink
            }
            Text {
                objectName: "powerLabel"
                textFormat: Text.PlainText
                text: root.strip.label
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(11.5)
                color: ZervaPaper.inkSoft
            }
        }
        Item { Layout.fillWidth: true }
        ToggleSwitch {
            objectName: "preventSleepSwitch"
            text: "防休眠与电源守护"
            isOn: root.strip.enabled
            onSwitched: value => root.vm.setPreventSleepEnabled(value)
        }
    }
}
