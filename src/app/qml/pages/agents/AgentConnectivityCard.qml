import QtQuick
import Zerva

// "测试连接": one short test turn, its result below (selectable), and the way to the chat.
Column {
    id: root
    required property var connectivity
    spacing: 10

    Item {
        width: parent.width
        height: buttons.height
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: "测试连接"
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(13.5)
            font.weight: Font.DemiBold
            color: ZervaPaper.ink
        }
        Row {
            id: buttons
            anchors.right: parent.right
            spacing: 10
            ZervaSecondaryButton {
                objectName: "openChatButton"
                visible: root.connectivity.showChatButton
                title: "去对话"
                symbol: "bubble.left"
                onClicked: root.connectivity.openChat()
            }
            ZervaPrimaryButton {
                objectName: "testButton"
                title: root.connectivity.testTitle
                symbol: "bolt.fill"
                isDisabled: root.connectivity.testDisabled
                onClicked: root.connectivity.runTest()
            }
        }
    }
    Rectangle {
        objectName: "testResult"
        visible: root.connectivity.hasResult
        width: parent.width
        height: resultText.implicitHeight + 20
        radius: 10
        color: ZervaPaper.fade(root.connectivity.resultOK ? ZervaPaper.statusPositive : ZervaPaper.statusDanger, 0.09)
        ZSymbol {
            id: resultMark
            x: 10
            y: 10
            name: root.connectivity.resultOK ? "checkmark.circle.fill" : "exclamationmark.triangle.fill"
            size: 12
            color: root.connectivity.resultOK ? ZervaPaper.statusPositive : ZervaPaper.statusDanger
        }
        TextEdit {
            id: resultText
            objectName: "testResultText"
            x: resultMark.x + resultMark.width + 8
            y: 10
            width: parent.width - x - 10
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            textFormat: TextEdit.PlainText
            text: root.connectivity.resultText
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(11)
            color: root.connectivity.resultOK ? ZervaPaper.ink : ZervaPaper.statusDanger
        }
    }
}
