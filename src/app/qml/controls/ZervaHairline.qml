import QtQuick
import Zerva

// A separator one device pixel thick (half a point on a 2x screen) as wide as it is laid out.
Rectangle {
    implicitWidth: 100
    implicitHeight: ZervaStyle.hairlineWidth
    color: ZervaStyle.hairline(ZervaPaper.dark)
}
