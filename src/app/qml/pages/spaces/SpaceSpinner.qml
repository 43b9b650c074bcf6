pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// A small indeterminate progress spinner.
ZSymbol {
    id: spinner
    name: "arrow.clockwise"
    size: 11
    color: ZervaPaper.inkSoft
    RotationAnimation on rotation {
        from: 0
        to: 360
        duration: 900
        loops: Animation.Infinite
        running: spinner.visible
    }
}
