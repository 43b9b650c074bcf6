import QtQuick
import Zerva

// A chat or room message: its text runs with inline Markdown and its picture lines as pictures, stacked
// 8 points apart and as wide as the view.
Column {
    id: root
    property string raw
    property color foreground: ZervaPaper.ink

    spacing: 8

    Repeater {
        model: ZervaMarkdown.segments(root.raw)
        // The delegate sees only its own segment; the view hands it its width and colour here.
        onItemAdded: (index, item) => {
            item.width = Qt.binding(() => root.width);
            item.foreground = Qt.binding(() => root.foreground);
        }
        delegate: Item {
            id: cell
            required property var modelData
            readonly property bool isText: cell.modelData.kind === "text"
            property color foreground: "black"
            implicitHeight: isText ? run.implicitHeight : picture.implicitHeight

            MarkdownTextRun {
                id: run
                width: parent.width
                visible: cell.isText
                markdown: cell.isText ? cell.modelData.text : ""
                foreground: cell.foreground
            }
            MarkdownPicture {
                id: picture
                visible: !cell.isText
                path: cell.isText ? "" : cell.modelData.path
            }
        }
    }
}
