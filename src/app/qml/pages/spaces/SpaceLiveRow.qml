pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// An agent at work in the room: header with its phase, reasoning so far, the text streamed so far or a
// placeholder.
Column {
    id: root
    property var row: ({})
    spacing: 7

    SpaceAgentHeader {
        iconKind: root.row.iconKind ?? ""
        name: root.row.displayName ?? ""
        SpaceCapsule {
            objectName: "queuedCapsule"
            visible: root.row.queued ?? false
            text: "排队等待工作区锁"
        }
        SpaceSpinner {
            objectName: "spinner"
            visible: !(root.row.queued ?? false)
        }
        Text {
            objectName: "handoff"
            visible: (root.row.handoff ?? "").length > 0
            text: root.row.handoff ?? ""
            textFormat: Text.PlainText
            color: ZervaPaper.accent
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(10)
        }
    }
    SpaceReasoning {
        width: root.width
        reasoning: root.row.reasoning ?? ""
    }
    RichMarkdownText {
        objectName: "liveText"
        width: root.width
        visible: (root.row.text ?? "").length > 0
        raw: root.row.text ?? ""
    }
    Text {
        objectName: "livePlaceholder"
        textFormat: Text.PlainText
        visible: (root.row.text ?? "").length === 0
        text: root.row.placeholder ?? ""
        color: ZervaPaper.inkSoft
        font.family: ZervaStyle.fontFamily
        font.pointSize: ZervaStyle.pt(12.5)
    }
}
