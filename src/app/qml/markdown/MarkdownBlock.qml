import QtQuick
import Zerva

// One block of a message (MessageSegments' messageBlocks): a text run with inline Markdown, or a picture
// line's picture, below a gap of 8 points when it starts a segment other than the message's first.
Item {
    id: block
    property bool picture: false
    property string content // the text, or the picture's path
    property bool gapAbove: false
    property color foreground: ZervaPaper.ink
    readonly property real gap: gapAbove ? 8 : 0

    implicitHeight: gap + (picture ? shownPicture.implicitHeight : run.implicitHeight)

    MarkdownTextRun {
        id: run
        y: block.gap
        width: parent.width
        visible: !block.picture
        markdown: block.picture ? "" : block.content
        foreground: block.foreground
    }
    MarkdownPicture {
        id: shownPicture
        y: block.gap
        visible: block.picture
        path: block.picture ? block.content : ""
    }
}
