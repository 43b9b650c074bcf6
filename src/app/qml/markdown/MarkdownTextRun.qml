import QtQuick
import Zerva

// One text run of a message: inline Markdown, selectable, links opened only through ZervaLinks.
TextEdit {
    id: run
    objectName: "markdownRun"
    property string markdown
    property color foreground: ZervaPaper.ink

    readOnly: true
    selectByMouse: true
    wrapMode: TextEdit.Wrap
    textFormat: TextEdit.RichText
    text: ZervaMarkdown.html(markdown, ZervaPaper.accent)
    color: foreground
    font.family: ZervaStyle.fontFamily
    font.pointSize: ZervaStyle.pt(13.5)
    onLinkActivated: link => ZervaLinks.open(link)
}
