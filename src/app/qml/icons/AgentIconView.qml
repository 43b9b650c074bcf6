import QtQuick
import Zerva

// An agent's tile: its logo, else its monogram on its gradient, else a neutral tile with its symbol;
// Claude Code tiles carry a terminal badge from size 20 up.
Item {
    id: root
    // The kind's raw value ("claudeCode").
    property string kind
    property real size: 28
    readonly property var tile: ZervaAgentIcons.tile(kind, size, ZervaAgentIcons.useNativeLogos)
    readonly property color primary: ZervaPaper.dark ? "white" : "black"

    implicitWidth: size
    implicitHeight: size

    ZRoundedImage {
        objectName: "tileLogo"
        anchors.fill: parent
        visible: root.tile.content === "logo"
        radius: root.tile.corner
        image: root.tile.image
    }
    ZGradientFill {
        objectName: "tileMonogram"
        anchors.fill: parent
        visible: root.tile.content === "monogram"
        radius: root.tile.corner
        diagonal: true
        startColor: root.tile.gradientStart
        endColor: root.tile.gradientEnd

        Text {
            textFormat: Text.PlainText
            anchors.fill: parent
            anchors.margins: 1
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            text: root.tile.monogram
            maximumLineCount: 1
            fontSizeMode: Text.HorizontalFit
            minimumPointSize: ZervaStyle.pt(root.tile.monogramFont * 0.7)
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(root.tile.monogramFont)
            font.bold: true
            color: Qt.rgba(1, 1, 1, 0.96)
        }
    }
    Rectangle {
        objectName: "tileNeutral"
        anchors.fill: parent
        visible: root.tile.content === "neutral"
        radius: root.tile.corner
        color: ZervaPaper.dark ? Qt.rgba(1, 1, 1, 0.08) : Qt.rgba(0, 0, 0, 0.05)

        ZSymbol {
            objectName: "tileSymbol"
            anchors.centerIn: parent
            name: root.tile.symbol
            size: root.tile.symbolFont
            font.weight: Font.Medium
            color: ZervaPaper.fade(root.primary, 0.72)
        }
    }
    Rectangle {
        objectName: "tileBorder"
        anchors.fill: parent
        radius: root.tile.corner
        color: "transparent"
        border.width: 0.5
        border.color: ZervaPaper.fade(root.primary, root.tile.borderOpacity)
    }
    Rectangle {
        objectName: "tileBadge"
        visible: root.tile.badge
        width: visible ? root.tile.badgeSide : 0
        height: width
        x: root.size - width + (visible ? root.tile.badgeOverhang : 0)
        y: root.size - height + (visible ? root.tile.badgeOverhang : 0)
        radius: visible ? root.tile.badgeCorner : 0
        color: "#1C1917"
        border.width: visible ? root.tile.badgeLine : 0
        border.color: Qt.rgba(1, 1, 1, 0.85)

        ZSymbol {
            anchors.centerIn: parent
            name: "terminal.fill"
            size: parent.visible ? root.tile.badgeFont : 1
            font.bold: true
            color: "white"
        }
    }
}
