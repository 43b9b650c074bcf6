import QtQuick
import QtQuick.Layouts
import Zerva

// A page's title, an optional subtitle (as a status dot when `statusColor` is given) and trailing content.
RowLayout {
    id: root
    property string title
    property var statusColor
    property var subtitle
    readonly property bool showsSubtitle: ZervaStyle.showsText(subtitle)
    readonly property bool hasStatus: statusColor !== undefined && statusColor !== null
    default property alias trailing: trailingRow.data

    spacing: 12

    ColumnLayout {
        spacing: 4
        Text {
            objectName: "pageTitle"
            textFormat: Text.PlainText
            text: root.title
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(22)
            font.weight: Font.DemiBold
            color: ZervaPaper.ink
        }
        ZervaStatusDot {
            objectName: "pageStatus"
            visible: root.showsSubtitle && root.hasStatus
            color: root.hasStatus ? root.statusColor : "transparent"
            text: root.showsSubtitle ? root.subtitle : ""
            fontSize: 12.5
        }
        Text {
            objectName: "pageSubtitle"
            textFormat: Text.PlainText
            visible: root.showsSubtitle && !root.hasStatus
            text: root.showsSubtitle ? root.subtitle : ""
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(12.5)
            color: ZervaPaper.inkSoft
        }
    }
    Item {
        Layout.fillWidth: true
        Layout.minimumWidth: 12
    }
    Row {
        id: trailingRow
        spacing: 8
    }
}
