import QtQuick
import Zerva

// A fixed text whose back-quoted parts show in the code font.
Text {
    property string markdown
    property real size: 11
    textFormat: Text.RichText
    wrapMode: Text.Wrap
    text: ZervaMarkdown.html(markdown, ZervaPaper.accent)
    font.family: ZervaStyle.fontFamily
    font.pointSize: ZervaStyle.pt(size)
    color: ZervaPaper.inkSoft
}
