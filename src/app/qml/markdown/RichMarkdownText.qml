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
        delegate: MarkdownBlock {
            required property int index
            required property string kind
            required property bool startsSegment
            required property string text
            content: text
            picture: kind === "image"
            gapAbove: index > 0 && startsSegment
        }
    }
}
