import QtQuick
import Zerva

// The current setup flow of one agent: its question (the exact install command to confirm), its progress
// with re-check and cancel, its result, or its failure with retry. `flow` and `pending` are the view
// model's serviceFlowState and pendingInstall.
Item {
    id: root
    property var flow: ({})
    property var pending: ({})
    property string agentID
    // The card's larger title font.
    property bool large: false
    signal verifyRequested()
    signal cancelRequested()
    signal retryRequested()
    signal confirmRequested()
    signal dismissRequested()

    readonly property string state: flow && flow.state ? flow.state : "idle"
    readonly property bool asking: pending !== undefined && pending !== null && pending.agentID === agentID

    implicitHeight: content.implicitHeight
    implicitWidth: 300

    Column {
        id: content
        width: parent.width
        spacing: 8

        Column {
            objectName: "flowConfirm"
            visible: root.asking
            width: parent.width
            spacing: 6
            Text {
                textFormat: Text.PlainText
                text: "将在后台运行以下命令，确认后开始安装："
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(11)
                font.weight: Font.DemiBold
                color: ZervaPaper.ink
            }
            Text {
                objectName: "flowCommand"
                textFormat: Text.PlainText
                width: parent.width
                wrapMode: Text.WrapAnywhere
                text: root.asking ? root.pending.command : ""
                font.family: ZervaStyle.monoFamily
                font.pointSize: ZervaStyle.pt(11)
                color: ZervaPaper.inkSoft
            }
            Row {
                spacing: 8
                ZervaPrimaryButton {
                    objectName: "flowConfirmButton"
                    title: "确认安装"
                    onClicked: root.confirmRequested()
                }
                ZervaSecondaryButton {
                    objectName: "flowDismissButton"
                    title: "取消"
                    onClicked: root.dismissRequested()
                }
            }
        }

        Item {
            objectName: "flowRunning"
            visible: !root.asking && root.state === "running"
            width: parent.width
            height: visible ? Math.max(texts.implicitHeight, verify.implicitHeight) : 0
            ZSymbol {
                id: spinner
                anchors.verticalCenter: parent.verticalCenter
                name: "arrow.clockwise"
                size: 11
                color: ZervaPaper.inkSoft
            }
            Column {
                id: texts
                anchors.left: spinner.right
                anchors.leftMargin: 8
                anchors.right: verify.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                spacing: 1
                Text {
                    objectName: "flowTitle"
                    textFormat: Text.PlainText
                    width: parent.width
                    elide: Text.ElideRight
                    text: root.flow.title !== undefined ? root.flow.title : ""
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(root.large ? 12 : 11)
                    font.weight: root.large ? Font.Medium : Font.DemiBold
                    color: ZervaPaper.ink
                }
                Text {
                    objectName: "flowDetail"
                    textFormat: Text.PlainText
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: root.flow.detail !== undefined ? root.flow.detail : ""
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(root.large ? 11 : 10)
                    color: ZervaPaper.inkSoft
                }
            }
            ZervaSecondaryButton {
                id: verify
                objectName: "flowVerifyButton"
                anchors.right: cancel.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                title: "重新检测"
                onClicked: root.verifyRequested()
            }
            Text {
                id: cancel
                objectName: "flowCancelButton"
                textFormat: Text.PlainText
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: "取消"
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(10)
                color: ZervaPaper.inkSoft
                ZervaClickArea { text: "取消"; anchors.fill: parent; onClicked: root.cancelRequested() }
            }
        }
        Text {
            objectName: "flowLogTail"
            textFormat: Text.PlainText
            visible: !root.asking && root.state === "running" && root.flow.logTail !== ""
            width: parent.width
            elide: Text.ElideRight
            maximumLineCount: 1
            text: root.flow.logTail !== undefined ? root.flow.logTail : ""
            font.family: ZervaStyle.monoFamily
            font.pointSize: ZervaStyle.pt(11)
            color: ZervaPaper.inkSoft
        }

        Row {
            objectName: "flowSucceeded"
            visible: !root.asking && root.state === "succeeded"
            width: parent.width
            spacing: 6
            ZSymbol {
                visible: root.large
                anchors.verticalCenter: parent.verticalCenter
                name: "checkmark.circle.fill"
                size: 12
                color: ZervaPaper.statusPositive
            }
            Text {
                textFormat: Text.PlainText
                width: parent.width - 20
                wrapMode: Text.Wrap
                text: root.flow.message !== undefined ? root.flow.message : ""
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(11)
                font.weight: Font.Medium
                color: ZervaPaper.statusPositive
            }
        }

        Item {
            objectName: "flowFailed"
            visible: !root.asking && root.state === "failed"
            width: parent.width
            height: visible ? Math.max(failure.implicitHeight, retry.implicitHeight) : 0
            ZSymbol {
                id: warning
                visible: root.large
                anchors.verticalCenter: parent.verticalCenter
                name: "exclamationmark.triangle.fill"
                size: 12
                color: ZervaPaper.statusDanger
            }
            Text {
                id: failure
                objectName: "flowFailureText"
                textFormat: Text.PlainText
                anchors.left: root.large ? warning.right : parent.left
                anchors.leftMargin: root.large ? 8 : 0
                anchors.right: retry.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                wrapMode: Text.Wrap
                text: root.flow.message !== undefined ? root.flow.message : ""
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(11)
                color: ZervaPaper.statusDanger
            }
            ZervaSecondaryButton {
                id: retry
                objectName: "flowRetryButton"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                title: "重试"
                onClicked: root.retryRequested()
            }
        }
    }
}
