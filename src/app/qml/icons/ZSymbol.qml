import QtQuick
import Zerva

// A symbol by its design name ("terminal.fill"), drawn as a Material Icons ligature `size` points high.
Text {
    textFormat: Text.PlainText
    property string name
    property real size: 12

    text: ZervaStyle.symbol(name)
    font.family: ZervaStyle.symbolFamily
    font.pointSize: ZervaStyle.pt(size)
    verticalAlignment: Text.AlignVCenter
    horizontalAlignment: Text.AlignHCenter
}
