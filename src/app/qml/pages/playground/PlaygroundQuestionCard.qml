pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// A question the running turn waits for: its text, one button per option (each answers at once) and,
// when the agent takes free text, a reply field kept by the page until it is sent.
SurfaceCard {
    id: root
    objectName: "questionCard"
    property var card: ({})
    property PlaygroundPagePresenter presenter
    readonly property string questionID: card.id ?? ""
    padding: 12
    elevated: false
    // A screen reader names the card before its answers.
    Accessible.role: Accessible.Grouping
    Accessible.name: root.card.title ?? ""
    Accessible.description: root.card.question ?? ""

    Column {
        width: parent.width
        spacing: 8
        Text {
            objectName: "questionTitle"
            width: parent.width
            text: root.card.title ?? ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: ZervaPaper.ink
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(13)
            font.weight: Font.DemiBold
        }
        Text {
            objectName: "questionText"
            visible: text.length > 0
            width: parent.width
            text: root.card.question ?? ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: ZervaPaper.inkSoft
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(11)
        }
        Flow {
            visible: (root.card.options ?? []).length > 0
            width: parent.width
            spacing: 6
            Repeater {
                model: root.card.options ?? []
                delegate: ZervaSecondaryButton {
                    required property var modelData
                    objectName: "optionButton"
                    title: modelData.label
                    onClicked: root.presenter.chooseOption(root.questionID, modelData.id)
                }
            }
        }
        Item {
            visible: root.card.allowFreeText ?? false
            width: parent.width
            height: visible ? Math.max(reply.implicitHeight, send.implicitHeight) : 0
            ZervaTextField {
                id: reply
                objectName: "replyField"
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - send.width - 8
                placeholder: "输入补充答复…"
                text: root.presenter ? root.presenter.replyFor(root.questionID) : ""
                onEdited: (value) => {
                    root.presenter.setReply(root.questionID, value);
                    reply.text = value;
                }
            }
            ZervaPrimaryButton {
                id: send
                objectName: "replySendButton"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                title: "发送"
                onClicked: {
                    root.presenter.sendReply(root.questionID);
                    reply.text = "";
                }
            }
        }
    }
}
