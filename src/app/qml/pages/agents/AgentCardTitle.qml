import QtQuick
import Zerva

// A card's title line (14 points, semibold).
Text {
    textFormat: Text.PlainText
    font.family: ZervaStyle.fontFamily
    font.pointSize: ZervaStyle.pt(14)
    font.weight: Font.DemiBold
    color: ZervaPaper.ink
}
