import QtQuick
import Zerva

// Profile: avatar, display name, account id, registration date, and the change of the bound e-mail.
Column {
    id: root
    objectName: "accountProfileTab"
    required property var sheet
    readonly property var account: sheet.account
    readonly property bool busy: sheet.busy
    spacing: 14

    // 60 s counted down to 0, one second a step.
    NumberAnimation {
        id: cooldown
        target: root.sheet
        property: "emailCooldown"
        from: 60
        to: 0
        duration: 60000
    }
    PauseAnimation {
        id: copiedReset
        duration: 1500
        onFinished: root.sheet.copiedID = false
    }

    SurfaceCard {
        width: parent.width
        padding: 18
        Column {
            width: parent.width
            spacing: 14
            AccountLabelText { text: "头像与个人资料" }
            Row {
                spacing: 16
                AccountAvatar {
                    avatarURL: root.account.avatarURL || ""
                    displayName: root.account.displayName || ""
                    email: root.account.email || ""
                    size: 64
                }
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8
                    Row {
                        spacing: 8
                        ZervaSecondaryButton {
                            objectName: "changeAvatar"
                            title: "更换头像…"
                            isDisabled: root.busy
                            onClicked: {
                                const uri = ZervaAccountRules.pickAvatarDataURI()
                                if (uri !== "") root.sheet.call("updateProfile", [null, uri])
                            }
                        }
                        AccountTextButton {
                            objectName: "removeAvatar"
                            visible: (root.account.avatarURL || "") !== ""
                            anchors.verticalCenter: parent.verticalCenter
                            text: "移除头像"
                            tint: ZervaPaper.inkSoft
                            onClicked: root.sheet.call("updateProfile", [null, ""])
                        }
                    }
                    Text {
                        textFormat: Text.PlainText
                        text: "支持 JPG / PNG / WebP，自动裁切并同步至 iPhone 端 PYLON。"
                        color: ZervaPaper.inkSoft
                        font.pointSize: ZervaStyle.pt(10)
                    }
                }
            }
            ZervaHairline { width: parent.width }
            Row {
                width: parent.width
                spacing: 10
                Text { textFormat: Text.PlainText; width: 68; anchors.verticalCenter: parent.verticalCenter; text: "显示昵称"; color: ZervaPaper.inkSoft; font.pointSize: ZervaStyle.pt(12.5) }
                ZervaTextField {
                    objectName: "nameField"
                    width: parent.width - 68 - save.width - 20
                    placeholder: "1~64 字昵称"
                    text: root.sheet.nameDraft
                    onEdited: (value) => root.sheet.nameDraft = value
                }
                ZervaPrimaryButton {
                    id: save
                    objectName: "saveName"
                    title: "保存"
                    isDisabled: root.busy || root.sheet.nameDraft.trim() === ""
                    onClicked: root.sheet.call("updateProfile", [root.sheet.nameDraft, null])
                }
            }
            ZervaHairline { width: parent.width }
            Item {
                width: parent.width
                height: 20
                Text { textFormat: Text.PlainText; width: 68; anchors.verticalCenter: parent.verticalCenter; text: "账号 ID"; color: ZervaPaper.inkSoft; font.pointSize: ZervaStyle.pt(12.5) }
                Text {
                    textFormat: Text.PlainText
                    x: 78
                    width: parent.width - 78 - copy.width - 10
                    anchors.verticalCenter: parent.verticalCenter
                    elide: Text.ElideMiddle
                    text: root.account.userID ? root.account.userID : "—"
                    color: ZervaPaper.inkSoft
                    font.family: ZervaStyle.monoFamily
                    font.pointSize: ZervaStyle.pt(11)
                }
                AccountTextButton {
                    id: copy
                    objectName: "copyID"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.sheet.copiedID ? "已复制" : "复制"
                    tint: root.sheet.copiedID ? ZervaPaper.statusPositive : ZervaPaper.accent
                    font.weight: Font.DemiBold
                    onClicked: {
                        clipboardProxy.text = root.account.userID || ""
                        clipboardProxy.selectAll()
                        clipboardProxy.copy()
                        root.sheet.copiedID = true
                        copiedReset.restart()
                    }
                }
                TextEdit { id: clipboardProxy; textFormat: TextEdit.PlainText; visible: false }
            }
            Item {
                visible: (root.account.createdAt || "") !== ""
                width: parent.width
                height: 22
                Text { textFormat: Text.PlainText; width: 68; anchors.verticalCenter: parent.verticalCenter; text: "注册时间"; color: ZervaPaper.inkSoft; font.pointSize: ZervaStyle.pt(12.5) }
                Text {
                    textFormat: Text.PlainText
                    x: 78
                    anchors.verticalCenter: parent.verticalCenter
                    text: ZervaAccountRules.localDate(root.account.createdAt || "", "yyyy-MM-dd")
                    color: ZervaPaper.ink
                    font.pointSize: ZervaStyle.pt(12.5)
                }
                Rectangle {
                    readonly property color tone: root.account.emailVerified === true ? ZervaPaper.statusPositive : ZervaPaper.inkSoft
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    width: badge.implicitWidth + 16
                    height: badge.implicitHeight + 6
                    radius: height / 2
                    color: Qt.rgba(tone.r, tone.g, tone.b, 0.12)
                    Text {
                        id: badge
                        textFormat: Text.PlainText
                        anchors.centerIn: parent
                        text: root.account.emailVerified === true ? "邮箱已验证" : "邮箱未验证"
                        color: parent.tone
                        font.pointSize: ZervaStyle.pt(10)
                        font.weight: Font.DemiBold
                    }
                }
            }
        }
    }

    SurfaceCard {
        width: parent.width
        padding: 18
        Column {
            width: parent.width
            spacing: 12
            Item {
                width: parent.width
                height: 18
                AccountLabelText { text: "更换绑定邮箱" }
                Text {
                    textFormat: Text.PlainText
                    anchors.right: parent.right
                    text: "当前：" + (root.account.email || "")
                    color: ZervaPaper.inkSoft
                    font.pointSize: ZervaStyle.pt(11)
                }
            }
            ZervaTextField {
                objectName: "newEmailField"
                width: parent.width
                placeholder: "新邮箱地址（name@example.com）"
                text: root.sheet.newEmailDraft
                onEdited: (value) => root.sheet.newEmailDraft = value
            }
            ZervaTextField {
                objectName: "emailPasswordField"
                visible: root.account.hasPassword === true
                width: parent.width
                isSecure: true
                placeholder: "当前登录密码（用于验证身份）"
                text: root.sheet.emailPasswordDraft
                onEdited: (value) => root.sheet.emailPasswordDraft = value
            }
            Row {
                width: parent.width
                spacing: 8
                ZervaTextField {
                    width: parent.width - getCode.width - 8
                    placeholder: "新邮箱验证码（可选 / 如服务端启用 OTP 则必填）"
                    text: root.sheet.emailOTPDraft
                    onEdited: (value) => root.sheet.emailOTPDraft = value
                }
                ZervaSecondaryButton {
                    id: getCode
                    objectName: "getEmailCode"
                    title: root.sheet.emailCooldown > 0 ? root.sheet.emailCooldown + "s" : "获取验证码"
                    isDisabled: root.sheet.emailCooldown > 0 || root.busy || root.sheet.newEmailDraft.indexOf("@") < 0
                    onClicked: {
                        const typed = root.sheet.newEmailDraft
                        root.sheet.call("sendOTP", [root.account.serverURL || "", typed, "change_email"], (ok) => {
                            if (!ok) return
                            root.sheet.vm.accountStatusNotice = "验证码已发送至 " + typed
                            cooldown.restart()
                        })
                    }
                }
            }
            Item {
                width: parent.width
                height: confirmEmail.height
                ZervaPrimaryButton {
                    id: confirmEmail
                    objectName: "confirmEmail"
                    anchors.right: parent.right
                    title: "确认更换邮箱"
                    isDisabled: root.busy || root.sheet.newEmailDraft.indexOf("@") < 0
                                || (root.account.hasPassword === true && root.sheet.emailPasswordDraft === "")
                    onClicked: root.sheet.call("changeEmail", [root.sheet.newEmailDraft, root.sheet.emailPasswordDraft,
                                                               root.sheet.emailOTPDraft], (ok) => {
                        if (!ok) return
                        root.sheet.newEmailDraft = ""
                        root.sheet.emailPasswordDraft = ""
                        root.sheet.emailOTPDraft = ""
                    })
                }
            }
        }
    }
}
