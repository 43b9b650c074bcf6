pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// One transcript row, drawn by its kind: the empty state, a user bubble, an assistant reply, a tool pill,
// the live reasoning block, the streaming block, the waiting indicator or the error box. An answer comes
// in rows of its blocks: the first with its header (and reasoning), each later one only its block, so
// that the view makes items only for the blocks in sight. Only the row's own kind is made: a streamed
// answer adds a row every few lines, and each should cost one block. Rows stand 18 points apart, an
// answer's blocks as one text.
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

    implicitHeight: root.topGap + body.implicitHeight
    height: implicitHeight

    // Each kind's part is made only in a row of that kind: one of these holds an item.
    Column {
        id: body
        y: root.topGap
        width: root.width

        Repeater {
            model: root.kind === "empty" ? 1 : 0
            Item {
                width: root.width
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
        }

        Repeater {
            model: root.kind === "user" ? 1 : 0
            SpaceUserBubble {
                width: root.width
                objectName: "userRow"
                row: ({ "content": root.content })
            }
        }

        Repeater {
            model: root.kind === "assistant" && root.part === 0 ? 1 : 0
            Column {
                width: root.width
                objectName: "assistantRow"
                spacing: 7
                PlaygroundAgentHeader {
                    presenter: root.presenter
                }
                SpaceReasoning {
                    width: parent.width
                    reasoning: root.reasoning
                }
                MarkdownBlock {
                    objectName: "assistantText"
                    width: parent.width
                    picture: root.picture
                    content: root.content
                }
            }
        }

        Repeater {
            model: root.kind === "tool" ? 1 : 0
            Item {
                width: root.width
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
                        text: root.content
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
        }

        Repeater {
            model: root.kind === "liveReasoning" ? 1 : 0
            Item {
                width: root.width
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
                        text: root.content
                        color: ZervaPaper.inkSoft
                        font.family: ZervaStyle.fontFamily
                        font.pointSize: ZervaStyle.pt(11)
                    }
                }
            }
        }

        Repeater {
            model: root.kind === "streaming" && root.part === 0 ? 1 : 0
            Column {
                width: root.width
                objectName: "streamingBlock"
                spacing: 6
                PlaygroundAgentHeader {
                    presenter: root.presenter
                }
                MarkdownBlock {
                    objectName: "streamingText"
                    width: parent.width
                    picture: root.picture
                    content: root.content
                }
            }
        }

        Repeater {
            model: root.kind === "waiting" ? 1 : 0
            Item {
                width: root.width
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
        }

        Repeater {
            model: root.kind === "error" ? 1 : 0
            Item {
                width: root.width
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
                    text: root.content
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: ZervaPaper.statusDanger
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(12)
                }
            }
        }

        Repeater {
            model: root.isAnswer && root.part > 0 ? 1 : 0
            MarkdownBlock {
                objectName: "answerBlock"
                width: root.width
                picture: root.picture
                content: root.content
                gapAbove: root.startsSegment
            }
        }
    }
}
