import QtQuick
import Zerva

// A half-point separator as wide as it is laid out.
Rectangle {
    implicitWidth: 100
    implicitHeight: 0.5
    color: ZervaStyle.hairline(ZervaPaper.dark)
}
