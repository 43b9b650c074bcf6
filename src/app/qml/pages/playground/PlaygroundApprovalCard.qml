pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// A tool approval the running turn waits for: what and why, the command summary, deny or allow.
SurfaceCard {
    id: root
    objectName: "approvalCard"
    property var card: ({})
    signal approved()
    signal denied()
    padding: 12
    elevated: false
    // A screen reader names the card before its buttons.
    Accessible.role: Accessible.Grouping
    Accessible.name: root.card.title ?? ""
    Accessible.description: root.card.detail ?? ""

    Column {
        width: parent.width
        spacing: 8
        Row {
            spacing: 8
            width: parent.width
            ZSymbol {
                name: "exclamationmark.shield.fill"
                size: 14
                color: ZervaPaper.statusWarning
            }
            Column {
                width: parent.width - 22
                spacing: 2
                Text {
                    objectName: "approvalTitle"
                    width: parent.width
                    text: root.card.title ?? ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: ZervaPaper.ink
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(13)
                    font.weight: Font.DemiBold
                }
                Text {
                    objectName: "approvalDetail"
                    width: parent.width
                    text: root.card.detail ?? ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: ZervaPaper.inkSoft
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(11)
                }
            }
        }
        Item {
            objectName: "approvalSummary"
            visible: (root.card.summary ?? "").length > 0
            width: parent.width
            height: visible ? summaryText.implicitHeight + 16 : 0
            Rectangle {
                anchors.fill: parent
                radius: 8
                color: ZervaPaper.dark ? Qt.rgba(1, 1, 1, 0.08) : ZervaPaper.fade(ZervaPaper.ink, 0.05)
            }
            Text {
                id: summaryText
                x: 8
                y: 8
                width: parent.width - 16
                text: root.card.summary ?? ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 4
                elide: Text.ElideRight
                color: ZervaPaper.inkSoft
                font.family: ZervaStyle.monoFamily
                font.pointSize: ZervaStyle.pt(11.5)
            }
        }
        Item {
            width: parent.width
            height: allow.implicitHeight
            ZervaSecondaryButton {
                objectName: "denyButton"
                title: "拒绝"
                onClicked: root.denied()
            }
            ZervaPrimaryButton {
                id: allow
                objectName: "allowButton"
                anchors.right: parent.right
                title: "允许执行"
                symbol: "checkmark.shield"
                onClicked: root.approved()
            }
        }
    }
}
