pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// The workspace change card the room writes after a turn changed the bound folder; collapsed at first.
Item {
    id: root
    property var row: ({})
    implicitHeight: disclosure.implicitHeight + 18

    Rectangle {
        anchors.fill: parent
        radius: 14
        color: ZervaPaper.fade(ZervaPaper.surface, ZervaPaper.dark ? 0.8 : 0.92)
    }
    ZGradientFill {
        anchors.fill: parent
        radius: 14
        lineWidth: 0.7
        startColor: ZervaPaper.cardRimStart
        endColor: ZervaPaper.cardRimEnd
    }
    SpaceDisclosure {
        id: disclosure
        objectName: "changeCard"
        x: 12
        y: 9
        width: root.width - 24
        gap: 6
        label: [
            ZSymbol {
                name: "arrow.triangle.pull"
                size: 11
                color: ZervaPaper.accent
                font.weight: Font.DemiBold
            },
            Text {
                objectName: "changeTitle"
                text: root.row.title ?? ""
                textFormat: Text.PlainText
                color: ZervaPaper.ink
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(11)
                font.weight: Font.DemiBold
            }
        ]
        RichMarkdownText {
            width: disclosure.width
            raw: root.row.content ?? ""
        }
    }
}
