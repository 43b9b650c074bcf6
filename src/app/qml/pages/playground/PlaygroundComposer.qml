pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Templates as T
import Zerva

// The message field in a capsule card at most 780 points wide: growing from one to five lines, Return
// sends (queues while a turn runs; Shift+Return breaks the line), with the queue button and send or stop.
Item {
    id: root
    required property PlaygroundPagePresenter presenter
    readonly property real columnWidth: Math.min(780, width) - 56
    readonly property real lineHeight: fieldMetrics.height

    implicitHeight: card.height + 28
    height: implicitHeight

    FontMetrics {
        id: fieldMetrics
        font: field.font
    }
    Item {
        id: card
        x: (root.width - root.columnWidth) / 2
        y: 12
        width: root.columnWidth
        height: Math.max(44, scroller.height + 14)

        ZShadow {
            anchors.fill: parent
            anchors.margins: -margin
            radius: 22
            color: ZervaPaper.dark ? Qt.rgba(0, 0, 0, 0.2) : ZervaPaper.fade(ZervaPaper.ink, 0.05)
            blur: 6
            offsetY: 2
        }
        Rectangle {
            anchors.fill: parent
            radius: 22
            color: ZervaPaper.fade(ZervaPaper.surface, ZervaPaper.dark ? 0.9 : 0.97)
        }
        ZGradientFill {
            anchors.fill: parent
            radius: 22
            lineWidth: 0.7
            startColor: ZervaPaper.cardRimStart
            endColor: ZervaPaper.cardRimEnd
        }
        Flickable {
            id: scroller
            anchors.left: parent.left
            anchors.leftMargin: 18
            anchors.right: buttons.left
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            height: Math.min(field.implicitHeight, root.lineHeight * 5 + 2)
            contentWidth: width
            contentHeight: field.implicitHeight
            clip: true
            flickableDirection: Flickable.VerticalFlick
            interactive: contentHeight > height

            T.TextArea {
                id: field
                // A template area has no size of its own: that of its text, as a plain text edit has (the
                // field grows with its lines).
                implicitWidth: contentWidth + leftPadding + rightPadding
                implicitHeight: contentHeight + topPadding + bottomPadding
                objectName: "composerField"
                width: scroller.width
                text: root.presenter.input
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.Wrap
                selectByMouse: true
                color: ZervaPaper.ink
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(13.5)
                onTextChanged: if (text !== root.presenter.input) root.presenter.input = text
                // Typing at the end keeps the last line in view once the field scrolls.
                onCursorPositionChanged: {
                    if (cursorPosition === length)
                        scroller.contentY = Math.max(0, scroller.contentHeight - scroller.height);
                }
                background: null
                Accessible.name: "消息"
                Accessible.description: root.presenter.placeholder
                // Tab leaves the field for its buttons: a message has no use for a tab character.
                Keys.onTabPressed: nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason) // qmllint disable
                Keys.onBacktabPressed: nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason) // qmllint disable
                Keys.onReturnPressed: (event) => root.submit(event)
                Keys.onEnterPressed: (event) => root.submit(event)
            }
            Text {
                objectName: "composerPlaceholder"
                textFormat: Text.PlainText
                width: scroller.width
                visible: field.text.length === 0
                text: root.presenter.placeholder
                elide: Text.ElideRight
                color: ZervaPaper.fade(ZervaPaper.inkSoft, 0.8)
                font: field.font
            }
        }
        Row {
            id: buttons
            anchors.right: parent.right
            anchors.rightMargin: 7
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10

            Item {
                id: queueButton
                objectName: "queueButton"
                property string tooltip: "加入消息队列，当前回复结束后自动执行"
                visible: root.presenter.showQueueButton
                width: queueRow.implicitWidth + 22
                height: 30
                Rectangle {
                    anchors.fill: parent
                    radius: height / 2
                    color: ZervaPaper.accent
                }
                Row {
                    id: queueRow
                    anchors.centerIn: parent
                    spacing: 5
                    ZSymbol {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "text.append"
                        size: 12
                        color: ZervaPaper.dark ? ZervaPaper.paper : "white"
                    }
                    Text {
                        textFormat: Text.PlainText
                        anchors.verticalCenter: parent.verticalCenter
                        text: "排队"
                        color: ZervaPaper.dark ? ZervaPaper.paper : "white"
                        font.family: ZervaStyle.fontFamily
                        font.pointSize: ZervaStyle.pt(12)
                        font.weight: Font.DemiBold
                    }
                }
                ZervaClickArea {
                    text: "排队"
                    anchors.fill: parent
                    onClicked: root.presenter.send()
                }
            }
            Rectangle {
                objectName: "stopButton"
                visible: root.presenter.isRunning
                width: 30
                height: 30
                radius: 15
                color: ZervaPaper.statusDanger
                ZSymbol {
                    anchors.centerIn: parent
                    name: "stop.fill"
                    size: 12
                    color: "white"
                }
                ZervaClickArea {
                    text: "停止"
                    anchors.fill: parent
                    onClicked: root.presenter.stop()
                }
            }
            Rectangle {
                id: send
                objectName: "sendButton"
                readonly property bool active: root.presenter.sendEnabled
                visible: !root.presenter.isRunning
                width: 30
                height: 30
                radius: 15
                color: active ? ZervaPaper.accent : (ZervaPaper.dark ? Qt.rgba(1, 1, 1, 0.08) : ZervaPaper.fade(ZervaPaper.ink, 0.05))
                ZSymbol {
                    anchors.centerIn: parent
                    name: "arrow.up"
                    size: 14
                    font.weight: Font.DemiBold
                    color: send.active ? (ZervaPaper.dark ? ZervaPaper.paper : "white") : ZervaPaper.inkSoft
                }
                ZervaClickArea {
                    text: "发送"
                    anchors.fill: parent
                    enabled: send.active
                    onClicked: root.presenter.send()
                }
            }
        }
    }

    // Return sends without checking the text first; with Shift it breaks the line.
    function submit(event) {
        if (event.modifiers & Qt.ShiftModifier) {
            event.accepted = false;
            return;
        }
        event.accepted = true;
        root.presenter.send();
    }
}
