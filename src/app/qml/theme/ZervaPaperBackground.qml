import QtQuick
import Zerva

// The window and sheet background: the paper colour, with two soft glows in the light scheme.
ZPaperBackdrop {
    color: ZervaPaper.paper
    ambientGlow: ZervaPaper.dark ? "transparent" : ZervaPaper.ambientGlow
    cornerGlow: ZervaPaper.dark ? "transparent" : ZervaPaper.cornerGlow
}
