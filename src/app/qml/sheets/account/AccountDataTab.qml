import QtQuick
import Zerva

// Data and privacy: the export of the account's data, the service's policy links and host, and the
// account's deletion behind the typed word DELETE.
Column {
    id: root
    objectName: "accountDataTab"
    required property var sheet
    readonly property bool unlocked: ZervaAccountRules.deleteWordMatches(sheet.deleteConfirmText)
    spacing: 14

    SurfaceCard {
        width: parent.width
        padding: 18
        Column {
            width: parent.width
            spacing: 12
            AccountLabelText { text: "个人数据与隐私合规" }
            Item {
                width: parent.width
                height: Math.max(exportText.height, exportButton.height)
                Column {
                    id: exportText
                    width: parent.width - exportButton.width - 12
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 3
                    Text { textFormat: Text.PlainText; text: "导出个人账号数据"; color: ZervaPaper.ink; font.pointSize: ZervaStyle.pt(12.5); font.weight: Font.Medium }
                    Text {
                        textFormat: Text.PlainText
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: "导出 JSON 格式的个人资料、已同步设备、在线会话与安全审计记录副本。"
                        color: ZervaPaper.inkSoft
                        font.pointSize: ZervaStyle.pt(10)
                    }
                }
                ZervaSecondaryButton {
                    id: exportButton
                    objectName: "exportData"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    title: "导出 JSON…"
                    isDisabled: root.sheet.busy
                    onClicked: root.sheet.call("export", [])
                }
            }
            ZervaHairline { width: parent.width }
            Item {
                width: parent.width
                height: 18
                Row {
                    spacing: 16
                    AccountTextButton { text: "隐私政策"; onClicked: ZervaLinks.open(ZervaAccountRules.privacyURL()) }
                    AccountTextButton { text: "服务条款"; onClicked: ZervaLinks.open(ZervaAccountRules.termsURL()) }
                    AccountTextButton { text: "技术支持"; onClicked: ZervaLinks.open(ZervaAccountRules.supportURL()) }
                }
                Text {
                    objectName: "serviceHost"
                    textFormat: Text.PlainText
                    anchors.right: parent.right
                    text: ZervaAccountRules.serviceHost(root.sheet.account.serverURL || "")
                    color: ZervaPaper.inkSoft
                    font.family: ZervaStyle.monoFamily
                    font.pointSize: ZervaStyle.pt(10)
                }
            }
        }
    }

    SurfaceCard {
        width: parent.width
        padding: 18
        Column {
            width: parent.width
            spacing: 10
            Row {
                spacing: 6
                ZSymbol { name: "exclamationmark.triangle.fill"; size: 11; color: ZervaPaper.statusDanger }
                Text { textFormat: Text.PlainText; text: "危险区域 · 永久注销账号"; color: ZervaPaper.statusDanger; font.pointSize: ZervaStyle.pt(11); font.weight: Font.DemiBold }
            }
            Text {
                textFormat: Text.PlainText
                width: parent.width
                wrapMode: Text.Wrap
                text: "将永久删除你的 " + ZervaAccountRules.serviceDomain()
                      + " 账号、设备同步清单与全部云端会话，此操作不可撤销。本地工作区、对话和钥匙串密钥不受影响。"
                color: ZervaPaper.inkSoft
                font.pointSize: ZervaStyle.pt(11)
            }
            Row {
                width: parent.width
                spacing: 10
                ZervaTextField {
                    objectName: "deleteWordField"
                    width: parent.width - deleteButton.width - 10
                    placeholder: "输入 DELETE 以解锁注销按钮"
                    text: root.sheet.deleteConfirmText
                    onEdited: (value) => root.sheet.deleteConfirmText = value
                }
                Rectangle {
                    id: deleteButton
                    objectName: "deleteAccount"
                    readonly property bool enabledNow: root.unlocked && !root.sheet.busy
                    width: deleteLabel.implicitWidth + 28
                    height: 32
                    radius: 8
                    color: Qt.rgba(ZervaPaper.statusDanger.r, ZervaPaper.statusDanger.g, ZervaPaper.statusDanger.b, root.unlocked ? 1 : 0.35)
                    Text {
                        id: deleteLabel
                        textFormat: Text.PlainText
                        anchors.centerIn: parent
                        text: "永久删除账号"
                        color: "white"
                        font.pointSize: ZervaStyle.pt(12.5)
                        font.weight: Font.DemiBold
                    }
                    ZervaClickArea { text: "永久删除账号"; anchors.fill: parent; enabled: deleteButton.enabledNow; onClicked: root.sheet.showDeleteConfirm = true }
                }
            }
        }
    }
}
