import QtQuick
import QtQuick.Layouts
import Zerva

// A section's title, an optional quieter detail, and trailing content at the right end.
RowLayout {
    id: root
    property string title
    property var detail
    default property alias trailing: trailingRow.data

    spacing: 8

    Text {
        objectName: "sectionTitle"
        textFormat: Text.PlainText
        Layout.leftMargin: 2
        text: root.title
        font.family: ZervaStyle.fontFamily
        font.pointSize: ZervaStyle.pt(12.5)
        font.weight: Font.DemiBold
        color: ZervaPaper.inkSoft
    }
    Text {
        objectName: "sectionDetail"
        textFormat: Text.PlainText
        visible: ZervaStyle.showsText(root.detail)
        text: visible ? root.detail : ""
        font.family: ZervaStyle.fontFamily
        font.pointSize: ZervaStyle.pt(11.5)
        color: ZervaPaper.fade(ZervaPaper.inkSoft, 0.75)
    }
    Item {
        Layout.fillWidth: true
        Layout.minimumWidth: 8
    }
    Row {
        id: trailingRow
        Layout.rightMargin: 2
        spacing: 8
    }
}
