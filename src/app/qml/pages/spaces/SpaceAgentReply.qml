pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// An agent's stored reply: header (model, hand-off), optional reasoning, the reply as rich text.
Column {
    id: root
    property var row: ({})
    spacing: 7

    SpaceAgentHeader {
        iconKind: root.row.iconKind ?? ""
        name: root.row.senderName ?? ""
        Text {
            visible: (root.row.model ?? "").length > 0
            text: root.row.model ?? ""
            textFormat: Text.PlainText
            color: ZervaPaper.inkSoft
            font.family: ZervaStyle.monoFamily
            font.pointSize: ZervaStyle.pt(11)
        }
        SpaceCapsule {
            objectName: "handoff"
            visible: (root.row.handoff ?? "").length > 0
            text: root.row.handoff ?? ""
            accented: true
            foreground: ZervaPaper.accent
        }
    }
    SpaceReasoning {
        width: root.width
        reasoning: root.row.reasoning ?? ""
    }
    RichMarkdownText {
        objectName: "replyText"
        width: root.width
        raw: root.row.content ?? ""
        foreground: root.row.isError ? ZervaPaper.statusDanger : ZervaPaper.ink
    }
}
