import QtQuick
import Zerva

// A chat or room message: its text runs with inline Markdown and its picture lines as pictures, stacked
// 8 points apart and as wide as the view. A run is drawn in blocks (MarkdownBlocks), so a message that
// grows at its end re-lays out only its last block.
Column {
    id: root
    property string raw
    property color foreground: ZervaPaper.ink

    Repeater {
        model: MarkdownBlocks {
            raw: root.raw
        }
        // The delegate sees only its own block; the view hands it its width and colour here.
        onItemAdded: (index, item) => {
            item.width = Qt.binding(() => root.width);
            item.foreground = Qt.binding(() => root.foreground);
        }
        delegate: Item {
            id: cell
            required property int index
            required property string kind
            required property string text
            required property bool startsSegment
            readonly property bool isText: cell.kind === "text"
            readonly property real gap: cell.index > 0 && cell.startsSegment ? 8 : 0
            property color foreground: "black"
            implicitHeight: gap + (isText ? run.implicitHeight : picture.implicitHeight)

            MarkdownTextRun {
                id: run
                y: cell.gap
                width: parent.width
                visible: cell.isText
                markdown: cell.isText ? cell.text : ""
                foreground: cell.foreground
            }
            MarkdownPicture {
                id: picture
                y: cell.gap
                visible: !cell.isText
                path: cell.isText ? "" : cell.text
            }
        }
    }
}
