pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// One mounted server: name, transport and tool count, its command or address, sync, switch and delete,
// its last error and its tools as chips that start a test call.
SurfaceCard {
    id: root
    required property MCPManagerSheetPresenter sheet
    required property var server
    padding: 14
    // The tool chip under the pointer; its description shows above the chips.
    property Item hoveredChip: null
    property string hoveredTip: ""

    Column {
        width: parent.width
        spacing: 8
        Item {
            width: parent.width
            height: Math.max(texts.implicitHeight, 26)
            Column {
                id: texts
                anchors.left: parent.left
                anchors.right: actions.left
                anchors.rightMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Row {
                    spacing: 7
                    Text {
                        objectName: "serverName"
                        textFormat: Text.PlainText
                        text: root.server.name
                        font.family: ZervaStyle.fontFamily
                        font.pointSize: ZervaStyle.pt(13.5)
                        font.weight: Font.DemiBold
                        color: ZervaPaper.ink
                    }
                    Text {
                        textFormat: Text.PlainText
                        anchors.verticalCenter: parent.verticalCenter
                        text: root.server.summary
                        font.family: ZervaStyle.fontFamily
                        font.pointSize: ZervaStyle.pt(10)
                        color: ZervaPaper.inkSoft
                    }
                }
                Text {
                    objectName: "serverEndpoint"
                    textFormat: Text.PlainText
                    width: parent.width
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    text: root.server.endpoint
                    font.family: ZervaStyle.monoFamily
                    font.pointSize: ZervaStyle.pt(11)
                    color: ZervaPaper.inkSoft
                }
            }
            Row {
                id: actions
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 10
                SpaceSpinner {
                    objectName: "serverSyncing"
                    visible: root.sheet.syncingServerID === root.server.id
                    anchors.verticalCenter: parent.verticalCenter
                }
                ZervaSecondaryButton {
                    objectName: "serverSync"
                    visible: root.sheet.syncingServerID !== root.server.id
                    anchors.verticalCenter: parent.verticalCenter
                    title: "同步工具"
                    symbol: "arrow.clockwise"
                    onClicked: root.sheet.syncServer(root.server.id)
                }
                ToggleSwitch {
                    objectName: "serverSwitch"
                    text: root.server.name
                    anchors.verticalCenter: parent.verticalCenter
                    isOn: root.server.enabled
                    onSwitched: value => root.sheet.toggleServer(root.server.id, value)
                }
                ZSymbol {
                    objectName: "serverDelete"
                    anchors.verticalCenter: parent.verticalCenter
                    name: "trash"
                    size: 12
                    color: ZervaPaper.statusDanger
                    ZervaClickArea {
                        text: "删除"
                        anchors.fill: parent
                        onClicked: root.sheet.deleteServer(root.server.id)
                    }
                }
            }
        }
        Text {
            objectName: "serverError"
            textFormat: Text.PlainText
            visible: root.server.error !== ""
            width: parent.width
            wrapMode: Text.Wrap
            text: root.server.error
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(10)
            color: ZervaPaper.statusDanger
        }
        Flickable {
            visible: root.server.tools.length > 0
            width: parent.width
            height: tools.implicitHeight
            contentWidth: tools.implicitWidth
            flickableDirection: Flickable.HorizontalFlick
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            Row {
                id: tools
                spacing: 6
                Repeater {
                    model: root.server.tools
                    delegate: Rectangle {
                        id: chip
                        required property var modelData
                        objectName: "toolChip"
                        width: chipRow.implicitWidth + 16
                        height: chipRow.implicitHeight + 8
                        radius: height / 2
                        color: ZervaPaper.dark ? Qt.rgba(1, 1, 1, 0.08) : ZervaPaper.fade(ZervaPaper.ink, 0.05)
                        Row {
                            id: chipRow
                            anchors.centerIn: parent
                            spacing: 4
                            ZSymbol {
                                anchors.verticalCenter: parent.verticalCenter
                                name: "hammer"
                                size: 9.5
                                color: ZervaPaper.ink
                            }
                            Text {
                                textFormat: Text.PlainText
                                text: chip.modelData.name
                                font.family: ZervaStyle.monoFamily
                                font.pointSize: ZervaStyle.pt(11)
                                color: ZervaPaper.ink
                            }
                        }
                        HoverHandler {
                            onHoveredChanged: {
                                if (hovered) {
                                    root.hoveredChip = chip
                                    root.hoveredTip = chip.modelData.tooltip
                                } else if (root.hoveredChip === chip) {
                                    root.hoveredChip = null
                                }
                            }
                        }
                        ZervaClickArea {
                            text: chip.modelData.name
                            anchors.fill: parent
                            onClicked: root.sheet.testTool(root.server.id, chip.modelData.name)
                        }
                    }
                }
            }
        }
    }

    // Drawn over the card itself, outside the chips' scrolling strip and the card's clipping.
    Rectangle {
        objectName: "toolTip"
        parent: root
        readonly property var at: root.hoveredChip !== null ? root.hoveredChip.mapToItem(root, 0, 0) : Qt.point(0, 0)
        visible: root.hoveredChip !== null && root.hoveredTip !== ""
        x: Math.max(root.padding, Math.min(at.x, root.width - root.padding - width))
        y: at.y - height - 4
        z: 1
        width: Math.min(tip.implicitWidth, root.width - 2 * root.padding - 12) + 12
        height: tip.implicitHeight + 6
        radius: 6
        color: ZervaPaper.surface
        border.width: 0.6
        border.color: ZervaStyle.faintInk(ZervaPaper.dark, 0.14)
        Text {
            id: tip
            textFormat: Text.PlainText
            x: 6
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 12
            elide: Text.ElideRight
            text: root.hoveredTip
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(10)
            color: ZervaPaper.ink
        }
    }
}
