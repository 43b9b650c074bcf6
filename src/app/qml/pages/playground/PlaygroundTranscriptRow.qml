pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// One transcript row, drawn by its kind: the empty state, a user bubble, an assistant reply, a tool pill,
// the live reasoning block, the streaming block, the waiting indicator or the error box. An answer comes
// in rows of its blocks: the first with its header (and reasoning), each later one only its block, so
// that the view makes items only for the blocks in sight. Rows stand 18 points apart, an answer's blocks
// as one text.
Item {
    id: root
    required property string kind
    required property string content
    required property string reasoning
    required property bool toolDone
    required property int part
    required property bool picture
    required property bool startsSegment
    property PlaygroundPagePresenter presenter
    readonly property bool isAnswer: root.kind === "assistant" || root.kind === "streaming"
    // Not by the row's index: a page coming in above would change the old first row's height, and the
    // view would no longer end where it did.
    readonly property real topGap: root.isAnswer && root.part > 0 ? 0 : 18

    readonly property Item shown: {
        if (root.isAnswer && root.part > 0)
            return laterBlock;
        switch (root.kind) {
        case "empty": return emptyState;
        case "user": return userRow;
        case "assistant": return assistantRow;
        case "tool": return toolRow;
        case "liveReasoning": return liveReasoning;
        case "streaming": return streaming;
        case "waiting": return waiting;
        }
        return errorBox;
    }

    implicitHeight: root.topGap + shown.implicitHeight
    height: implicitHeight

    Item {
        id: body
        y: root.topGap
        width: root.width
        height: root.shown.implicitHeight

        Item {
            id: emptyState
            width: root.width
            visible: root.kind === "empty"
            objectName: "transcriptEmpty"
            implicitHeight: emptyColumn.implicitHeight + 110
            Column {
                id: emptyColumn
                y: 110
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 12
                AgentIconView {
                    anchors.horizontalCenter: parent.horizontalCenter
                    visible: root.presenter.hasActiveAgent
                    kind: root.presenter.activeAgentKind
                    size: 42
                }
                ZervaEmblemMark {
                    objectName: "emptyEmblem"
                    anchors.horizontalCenter: parent.horizontalCenter
                    visible: !root.presenter.hasActiveAgent
                    width: 36
                    height: 36
                }
                Text {
                    objectName: "emptyTitle"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: root.presenter.emptyTitle
                    textFormat: Text.PlainText
                    color: ZervaPaper.ink
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(18)
                    font.weight: Font.DemiBold
                }
                Text {
                    textFormat: Text.PlainText
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "选择服务开始对话"
                    color: ZervaPaper.inkSoft
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(12)
                }
            }
        }

        SpaceUserBubble {
            id: userRow
            width: root.width
            visible: root.kind === "user"
            objectName: "userRow"
            row: visible ? ({ "content": root.content }) : ({})
        }

        Column {
            id: assistantRow
            width: root.width
            visible: root.kind === "assistant" && root.part === 0
            objectName: "assistantRow"
            spacing: 7
            PlaygroundAgentHeader {
                presenter: root.presenter
            }
            SpaceReasoning {
                width: parent.width
                reasoning: assistantRow.visible ? root.reasoning : ""
            }
            MarkdownBlock {
                objectName: "assistantText"
                width: parent.width
                picture: root.picture
                content: assistantRow.visible ? root.content : ""
            }
        }

        Item {
            id: toolRow
            width: root.width
            visible: root.kind === "tool"
            objectName: "toolRow"
            implicitHeight: toolText.implicitHeight + 13
            Rectangle {
                width: Math.min(root.width, toolLine.implicitWidth + 22)
                height: parent.height
                radius: 10
                color: ZervaPaper.dark ? Qt.rgba(1, 1, 1, 0.08) : ZervaPaper.fade(ZervaPaper.ink, 0.05)
            }
            Row {
                id: toolLine
                x: 11
                y: 6.5
                spacing: 8
                ZSymbol {
                    objectName: "toolIcon"
                    property string symbol: root.toolDone ? "checkmark.circle.fill" : "gearshape"
                    name: symbol
                    size: 11
                    color: root.toolDone ? ZervaPaper.statusPositive : ZervaPaper.inkSoft
                }
                Text {
                    id: toolText
                    objectName: "toolText"
                    width: Math.min(implicitWidth, root.width - 22 - 19)
                    text: (toolRow.visible ? root.content : "")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    color: ZervaPaper.inkSoft
                    font.family: ZervaStyle.monoFamily
                    font.pointSize: ZervaStyle.pt(11.5)
                }
            }
        }

        Item {
            id: liveReasoning
            width: root.width
            visible: root.kind === "liveReasoning"
            objectName: "liveReasoning"
            implicitHeight: liveColumn.implicitHeight + 20
            Rectangle {
                anchors.fill: parent
                radius: 14
                color: ZervaPaper.fade(ZervaPaper.surface, ZervaPaper.dark ? 0.72 : 0.88)
                border.width: 0.7
                border.color: ZervaPaper.fade(ZervaPaper.accent, 0.3)
            }
            Column {
                id: liveColumn
                x: 12
                y: 10
                width: parent.width - 24
                spacing: 6
                Row {
                    spacing: 7
                    PlaygroundThinkingSpinner {
                        anchors.verticalCenter: parent.verticalCenter
                        size: 13
                        lineWidth: 1.8
                    }
                    Text {
                        textFormat: Text.PlainText
                        anchors.verticalCenter: parent.verticalCenter
                        text: "思考中…"
                        color: ZervaPaper.ink
                        font.family: ZervaStyle.fontFamily
                        font.pointSize: ZervaStyle.pt(11)
                        font.weight: Font.DemiBold
                    }
                }
                TextEdit {
                    objectName: "liveReasoningText"
                    width: parent.width
                    readOnly: true
                    selectByMouse: true
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.Wrap
                    text: (liveReasoning.visible ? root.content : "")
                    color: ZervaPaper.inkSoft
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(11)
                }
            }
        }

        Column {
            id: streaming
            width: root.width
            visible: root.kind === "streaming" && root.part === 0
            objectName: "streamingBlock"
            spacing: 6
            PlaygroundAgentHeader {
                presenter: root.presenter
            }
            MarkdownBlock {
                objectName: "streamingText"
                width: parent.width
                picture: root.picture
                content: streaming.visible ? root.content : ""
            }
        }

        Item {
            id: waiting
            width: root.width
            visible: root.kind === "waiting"
            objectName: "waitingIndicator"
            implicitHeight: waitingRow.implicitHeight + 12
            Row {
                id: waitingRow
                y: 6
                spacing: 8
                PlaygroundThinkingSpinner {
                    anchors.verticalCenter: parent.verticalCenter
                    size: 14
                    lineWidth: 1.9
                }
                Text {
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: "正在思考…"
                    color: ZervaPaper.inkSoft
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(12)
                }
            }
        }

        Item {
            id: errorBox
            width: root.width
            visible: root.kind === "error"
            objectName: "errorBox"
            implicitHeight: errorText.implicitHeight + 24
            Rectangle {
                anchors.fill: parent
                radius: 12
                color: ZervaPaper.fade(ZervaPaper.statusDanger, 0.08)
            }
            Text {
                id: errorText
                objectName: "errorText"
                x: 12
                y: 12
                width: parent.width - 24
                text: (errorBox.visible ? root.content : "")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: ZervaPaper.statusDanger
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(12)
            }
        }

        MarkdownBlock {
            id: laterBlock
            objectName: "answerBlock"
            width: root.width
            visible: root.isAnswer && root.part > 0
            picture: root.picture
            content: visible ? root.content : ""
            gapAbove: root.startsSegment
        }
    }
}
