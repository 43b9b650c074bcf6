import QtQuick

// A symbol by its platform name, drawn from the Material Icons font until the shared icon set lands.
Text {
    property string symbol: ""
    property real size: 14
    readonly property var ligatures: ({
        "dot.radiowaves.left.and.right": "wifi_tethering",
        "square.grid.2x2": "apps",
        "bubble.left.and.bubble.right": "forum",
        "waveform.path.ecg": "show_chart",
        "gearshape": "settings",
        "chevron.right": "chevron_right",
        "xmark": "close",
        "macwindow": "web_asset",
        "qrcode": "crop_free",
        "link": "link",
        "checkmark": "check",
        "arrow.clockwise": "refresh",
        "person.crop.circle": "account_circle"
    })
    text: ligatures[symbol] !== undefined ? ligatures[symbol] : ""
    font.family: "Material Icons"
    font.pixelSize: Math.round(size * 1.15)
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
