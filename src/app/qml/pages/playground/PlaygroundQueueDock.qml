pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// The current session's queued prompts, oldest first, above the composer; takes no space while empty.
Item {
    id: root
    required property PlaygroundPagePresenter presenter
    readonly property real columnWidth: Math.min(780, width) - 56

    visible: presenter.queue.length > 0
    implicitHeight: visible ? dock.height + 8 : 0
    height: implicitHeight

    Item {
        id: dock
        x: (root.width - root.columnWidth) / 2
        y: 8
        width: root.columnWidth
        height: dockColumn.implicitHeight + 20
        Rectangle {
            anchors.fill: parent
            radius: 14
            color: ZervaPaper.dark ? Qt.rgba(1, 1, 1, 0.08) : ZervaPaper.fade(ZervaPaper.ink, 0.05)
        }
        Column {
            id: dockColumn
            x: 12
            y: 10
            width: parent.width - 24
            spacing: 6
            Item {
                width: parent.width
                height: Math.max(titleRow.implicitHeight, clear.implicitHeight)
                Row {
                    id: titleRow
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 6
                    ZSymbol {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "text.line.first.and.arrowtriangle.forward"
                        size: 11
                        color: ZervaPaper.accent
                    }
                    Text {
                        objectName: "queueTitle"
                        textFormat: Text.PlainText
                        anchors.verticalCenter: parent.verticalCenter
                        text: root.presenter.queueTitle
                        color: ZervaPaper.accent
                        font.family: ZervaStyle.fontFamily
                        font.pointSize: ZervaStyle.pt(11)
                        font.weight: Font.DemiBold
                    }
                }
                Text {
                    id: clear
                    objectName: "clearQueueButton"
                    textFormat: Text.PlainText
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: "清空"
                    color: ZervaPaper.inkSoft
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(11)
                    ZervaClickArea {
                        text: "清空"
                        anchors.fill: parent
                        anchors.margins: -4
                        onClicked: root.presenter.clearQueue()
                    }
                }
            }
            Repeater {
                model: root.presenter.queue
                delegate: Item {
                    id: entry
                    required property string modelData
                    required property int index
                    objectName: "queueRow"
                    width: dockColumn.width
                    height: 28
                    Rectangle {
                        anchors.fill: parent
                        radius: 8
                        color: ZervaPaper.surface
                    }
                    Text {
                        id: number
                        textFormat: Text.PlainText
                        x: 10
                        anchors.verticalCenter: parent.verticalCenter
                        text: "#" + (entry.index + 1)
                        color: ZervaPaper.accent
                        font.family: ZervaStyle.monoFamily
                        font.pointSize: ZervaStyle.pt(10.5)
                        font.bold: true
                    }
                    Text {
                        objectName: "queueText"
                        anchors.left: number.right
                        anchors.leftMargin: 8
                        anchors.right: remove.left
                        anchors.rightMargin: 8
                        anchors.verticalCenter: parent.verticalCenter
                        text: entry.modelData
                        textFormat: Text.PlainText
                        maximumLineCount: 1
                        elide: Text.ElideRight
                        color: ZervaPaper.ink
                        font.family: ZervaStyle.fontFamily
                        font.pointSize: ZervaStyle.pt(11)
                    }
                    ZSymbol {
                        id: remove
                        objectName: "removeQueuedButton"
                        anchors.right: parent.right
                        anchors.rightMargin: 10
                        anchors.verticalCenter: parent.verticalCenter
                        name: "xmark"
                        size: 10
                        color: ZervaPaper.inkSoft
                        ZervaClickArea {
                            text: "移除"
                            anchors.fill: parent
                            anchors.margins: -6
                            onClicked: root.presenter.removeQueued(entry.index)
                        }
                    }
                }
            }
        }
    }
}
