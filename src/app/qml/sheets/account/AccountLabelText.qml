import QtQuick
import Zerva

// A card's section title: caption semibold in the soft ink.
Text {
    textFormat: Text.PlainText
    color: ZervaPaper.inkSoft
    font.pointSize: ZervaStyle.pt(11)
    font.weight: Font.DemiBold
}
