pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// A collapsible block: a clickable title with a chevron, and its content below while open. Closed at first;
// the block keeps its state while it exists.
Column {
    id: root
    property string title
    property bool open: false
    property real gap: 4
    default property alias content: body.data
    property alias label: labelRow.data

    spacing: open ? gap : 0

    Item {
        objectName: "disclosureHeader"
        width: root.width
        implicitHeight: Math.max(header.implicitHeight, labelRow.implicitHeight)
        Row {
            id: header
            spacing: 4
            anchors.verticalCenter: parent.verticalCenter
            ZSymbol {
                name: root.open ? "chevron.down" : "chevron.right"
                size: 10
                color: ZervaPaper.inkSoft
            }
            Text {
                textFormat: Text.PlainText
                visible: root.title.length > 0
                text: root.title
                color: ZervaPaper.inkSoft
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(11)
            }
            Row {
                id: labelRow
                spacing: 7
            }
        }
        ZervaClickArea {
            text: root.title
            anchors.fill: parent
            onClicked: root.open = !root.open
        }
    }
    Item {
        width: root.width
        visible: root.open
        implicitHeight: root.open ? body.implicitHeight : 0
        Column {
            id: body
            width: parent.width
        }
    }
}
