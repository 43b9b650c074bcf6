pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// One row of a room's conversation, drawn by its kind: a user bubble, an agent reply, a change card, a
// system notice or a live agent turn. Only the row of its kind is shown and given the row's data.
Item {
    id: root
    required property var row
    readonly property string kind: row.kind ?? "notice"
    readonly property Item shown: kind === "user" ? user : kind === "agent" ? agent : kind === "change" ? change
                                                  : kind === "live" ? live : notice

    implicitHeight: shown.implicitHeight

    SpaceUserBubble {
        id: user
        width: root.width
        visible: root.kind === "user"
        row: visible ? root.row : ({})
    }
    SpaceAgentReply {
        id: agent
        width: root.width
        visible: root.kind === "agent"
        row: visible ? root.row : ({})
    }
    SpaceChangeCard {
        id: change
        width: root.width
        visible: root.kind === "change"
        row: visible ? root.row : ({})
    }
    SpaceNotice {
        id: notice
        width: root.width
        visible: root.shown === notice
        row: visible ? root.row : ({})
    }
    SpaceLiveRow {
        id: live
        width: root.width
        visible: root.kind === "live"
        row: visible ? root.row : ({})
    }
}
