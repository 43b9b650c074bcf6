pragma ComponentBehavior: Bound

import QtQuick
import Zerva

// The sign-in gate: e-mail and password with e-mailed codes, Google through the browser, the account
// server popover, and (as the window's root) going on without an account. Only form state lives here; every
// action is a view model operation, whose busy flag and error text the gate shows.
Item {
    id: root
    objectName: "loginGateView"
    required property var vm
    property bool dark: false
    property bool isSheet: false
    signal dismissed()

    property bool isRegisterMode: false
    property bool isResetPasswordMode: false
    property string displayNameInput: ""
    property string emailInput: ""
    property string otpInput: ""
    property string otpStatusNote: ""
    property string passwordInput: ""
    property string confirmPasswordInput: ""
    property bool showPassword: false
    property bool showServerPopover: false
    property string serverInput: ZervaAccountRules.defaultServerURL()

    readonly property bool busy: root.vm !== null && root.vm.isAccountSyncBusy === true
    readonly property string errorText: root.vm !== null && root.vm.accountSyncError ? root.vm.accountSyncError : ""
    readonly property var texts: ZervaAccountRules.gateTexts(isRegisterMode, isResetPasswordMode)
    readonly property bool canSubmit: ZervaAccountRules.gateCanSubmit(isRegisterMode, isResetPasswordMode,
        emailInput, passwordInput, confirmPasswordInput, otpInput, busy)
    readonly property bool confirmationDiffers: isRegisterMode && confirmPasswordInput.length > 0
                                                && confirmPasswordInput !== passwordInput

    function signedIn() { return root.vm !== null && root.vm.isAccountSignedIn === true }
    // Cleared when the gate goes: an answer that comes later (the gate was closed, or signing in replaced
    // it) finds nothing to update.
    readonly property var liveness: ({ "alive": true })
    Component.onDestruction: liveness.alive = false
    function call(operation, args) {
        if (root.vm === null || root.vm.accountCall === undefined) return
        const life = root.liveness
        root.vm.accountCall(operation, args, (ok) => { if (life.alive) root.finished(operation, ok) })
    }
    function finished(operation, ok) {
        if (operation === "sendOTP") {
            root.otpStatusNote = ok ? "验证码已发送到邮箱" : ""
        } else if (operation === "resetPassword") {
            if (!ok) return
            root.isResetPasswordMode = false
            root.otpInput = ""
            root.otpStatusNote = "密码已重置，请使用新密码登录"
        } else if (root.signedIn()) {
            root.dismissed()
        }
    }
    function submit() {
        if (!root.canSubmit) return
        if (root.isResetPasswordMode)
            call("resetPassword", [root.serverInput, root.emailInput, root.otpInput, root.passwordInput])
        else
            call("signIn", [root.serverInput, root.emailInput, root.passwordInput, root.displayNameInput,
                            root.otpInput, root.isRegisterMode])
    }
    function clearError() { if (root.vm !== null) root.vm.accountSyncError = "" }

    Component.onCompleted: {
        if (root.vm !== null && root.vm.defaultAccountSyncServerURL)
            root.serverInput = root.vm.defaultAccountSyncServerURL
        const stored = root.vm !== null && root.vm.account ? root.vm.account.email : ""
        if (root.emailInput === "" && stored) root.emailInput = stored
    }
    Rectangle { anchors.fill: parent; color: ZervaPaper.paper }

    Flickable {
        anchors.fill: parent
        contentHeight: Math.max(height, content.height + 56)
        clip: true
        Column {
            id: content
            width: 400
            x: (parent.width - width) / 2
            y: Math.max(28, (root.height - height) / 2)
            spacing: 20

            Item {
                visible: root.isSheet
                width: parent.width
                height: 28
                Rectangle {
                    objectName: "gateClose"
                    anchors.right: parent.right
                    width: 28; height: 28; radius: 14
                    color: root.dark ? Qt.rgba(1, 1, 1, 0.08) : Qt.rgba(ZervaPaper.ink.r, ZervaPaper.ink.g, ZervaPaper.ink.b, 0.05)
                    ZSymbol { anchors.centerIn: parent; name: "xmark"; size: 12; color: ZervaPaper.inkSoft }
                    ZervaClickArea { text: "关闭"; anchors.fill: parent; onClicked: root.dismissed() }
                }
            }

            Column {
                width: parent.width
                spacing: 12
                ZervaEmblemMark { width: 56; height: 56; anchors.horizontalCenter: parent.horizontalCenter }
                Text {
                    objectName: "gateTitle"
                    textFormat: Text.PlainText
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: root.texts.title
                    color: ZervaPaper.ink
                    font.pointSize: ZervaStyle.pt(22)
                    font.weight: Font.DemiBold
                }
            }

            SurfaceCard {
                width: parent.width
                padding: 22
                elevated: true
                Column {
                    width: parent.width
                    spacing: 13
                    ZervaTextField {
                        objectName: "gateNickname"
                        visible: root.texts.showNickname
                        width: parent.width
                        placeholder: "昵称（可选）"
                        text: root.displayNameInput
                        onEdited: (value) => root.displayNameInput = value
                    }
                    ZervaTextField {
                        objectName: "gateEmail"
                        width: parent.width
                        placeholder: "邮箱"
                        text: root.emailInput
                        onEdited: (value) => root.emailInput = value
                    }
                    Row {
                        visible: root.texts.showCode
                        width: parent.width
                        spacing: 8
                        ZervaTextField {
                            objectName: "gateCode"
                            width: parent.width - sendCode.width - 8
                            monospaced: true
                            placeholder: "6 位邮箱验证码"
                            text: root.otpInput
                            onEdited: (value) => root.otpInput = value
                        }
                        ZervaSecondaryButton {
                            id: sendCode
                            objectName: "gateSendCode"
                            title: "发送验证码"
                            isDisabled: root.busy || root.emailInput.indexOf("@") < 0
                            onClicked: root.call("sendOTP", [root.serverInput, root.emailInput,
                                                             root.isResetPasswordMode ? "reset_password" : "register"])
                        }
                    }
                    GatePasswordRow {
                        objectName: "gatePassword"
                        width: parent.width
                        dark: root.dark
                        placeholder: root.texts.passwordPlaceholder
                        text: root.passwordInput
                        plain: root.showPassword
                        showEye: true
                        onEdited: (value) => root.passwordInput = value
                        onToggled: root.showPassword = !root.showPassword
                        onAccepted: root.submit()
                    }
                    GatePasswordRow {
                        objectName: "gateConfirm"
                        visible: root.texts.showConfirmation
                        width: parent.width
                        dark: root.dark
                        placeholder: "确认密码"
                        text: root.confirmPasswordInput
                        onEdited: (value) => root.confirmPasswordInput = value
                        onAccepted: root.submit()
                    }
                    Text {
                        textFormat: Text.PlainText
                        visible: root.confirmationDiffers
                        width: parent.width
                        text: "两次输入的密码不一致"
                        color: ZervaPaper.statusDanger
                        font.pointSize: ZervaStyle.pt(11)
                    }
                    Text {
                        objectName: "gateNote"
                        textFormat: Text.PlainText
                        visible: root.otpStatusNote !== ""
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: root.otpStatusNote
                        color: ZervaPaper.statusPositive
                        font.pointSize: ZervaStyle.pt(11)
                    }
                    Text {
                        objectName: "gateError"
                        textFormat: Text.PlainText
                        visible: root.errorText !== ""
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: root.errorText
                        color: ZervaPaper.statusDanger
                        font.pointSize: ZervaStyle.pt(11)
                    }
                    Rectangle {
                        objectName: "gateSubmit"
                        width: parent.width
                        height: 40
                        radius: 11
                        color: root.canSubmit ? ZervaPaper.ink
                                              : Qt.rgba(ZervaPaper.inkSoft.r, ZervaPaper.inkSoft.g, ZervaPaper.inkSoft.b, 0.32)
                        Row {
                            anchors.centerIn: parent
                            spacing: 6
                            Text {
                                textFormat: Text.PlainText
                                text: root.busy ? "请稍候…" : root.texts.submitCaption
                                color: ZervaPaper.paper
                                font.pointSize: ZervaStyle.pt(13)
                                font.weight: Font.DemiBold
                            }
                        }
                        ZervaClickArea { text: root.texts.submitCaption; anchors.fill: parent; enabled: root.canSubmit; onClicked: root.submit() }
                    }
                    Row {
                        width: parent.width
                        spacing: 12
                        Rectangle { objectName: "orLine"; width: (parent.width - orWord.width - 24) / 2; height: ZervaStyle.hairlineWidth; anchors.verticalCenter: parent.verticalCenter; color: ZervaStyle.faintInk(root.dark, 0.08) }
                        Text { id: orWord; textFormat: Text.PlainText; text: "或"; color: ZervaPaper.inkSoft; font.pointSize: ZervaStyle.pt(11) }
                        Rectangle { objectName: "orLine"; width: (parent.width - orWord.width - 24) / 2; height: ZervaStyle.hairlineWidth; anchors.verticalCenter: parent.verticalCenter; color: ZervaStyle.faintInk(root.dark, 0.08) }
                    }
                    Rectangle {
                        objectName: "gateGoogle"
                        width: parent.width
                        height: 40
                        radius: 11
                        opacity: root.busy ? 0.5 : 1
                        color: root.dark ? Qt.rgba(0.18, 0.18, 0.18, 1) : "white"
                        border.width: 0.8
                        border.color: root.dark ? Qt.rgba(1, 1, 1, 0.16) : Qt.rgba(0, 0, 0, 0.14)
                        Row {
                            anchors.centerIn: parent
                            spacing: 9
                            GoogleMark { width: 17; height: 17; anchors.verticalCenter: parent.verticalCenter }
                            Text {
                                textFormat: Text.PlainText
                                text: root.vm !== null && root.vm.isWebSignInPending === true ? "请在浏览器中完成登录…" : root.texts.googleCaption
                                color: root.dark ? "white" : Qt.rgba(0.12, 0.12, 0.13, 1)
                                font.pointSize: ZervaStyle.pt(13)
                                font.weight: Font.Medium
                            }
                        }
                        ZervaClickArea { text: "使用 Google 登录"; anchors.fill: parent; enabled: !root.busy; onClicked: root.call("google", [root.serverInput]) }
                    }
                    Text {
                        objectName: "gateCancelWeb"
                        textFormat: Text.PlainText
                        visible: root.vm !== null && root.vm.isWebSignInPending === true
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "取消"
                        color: ZervaPaper.inkSoft
                        font.pointSize: ZervaStyle.pt(11)
                        ZervaClickArea { text: "取消"; anchors.fill: parent; onClicked: root.vm.cancelWebSignIn() }
                    }
                }
            }

            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 4
                Text { textFormat: Text.PlainText; text: root.texts.toggleQuestion; color: ZervaPaper.inkSoft; font.pointSize: ZervaStyle.pt(11.5) }
                Text {
                    objectName: "gateToggle"
                    textFormat: Text.PlainText
                    text: root.texts.toggleAction
                    color: ZervaPaper.accent
                    font.pointSize: ZervaStyle.pt(11.5)
                    font.weight: Font.Medium
                    ZervaClickArea {
                        text: root.texts.toggleAction
                        anchors.fill: parent
                        onClicked: { root.isRegisterMode = !root.isRegisterMode; root.clearError() }
                    }
                }
            }

            Column {
                width: parent.width
                spacing: 8
                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 14
                    Text {
                        objectName: "gateSkip"
                        textFormat: Text.PlainText
                        visible: !root.isSheet
                        text: "暂不登录"
                        color: ZervaPaper.inkSoft
                        font.pointSize: ZervaStyle.pt(11.5)
                        ZervaClickArea { text: "暂不登录"; anchors.fill: parent; onClicked: if (root.vm !== null) root.vm.skipAccountLoginForNow() }
                    }
                    Text { textFormat: Text.PlainText; visible: !root.isSheet; text: "·"; color: Qt.rgba(ZervaPaper.inkSoft.r, ZervaPaper.inkSoft.g, ZervaPaper.inkSoft.b, 0.4); font.pointSize: ZervaStyle.pt(11.5) }
                    Text {
                        id: serverLink
                        objectName: "gateServer"
                        textFormat: Text.PlainText
                        text: "服务器"
                        color: ZervaPaper.inkSoft
                        font.pointSize: ZervaStyle.pt(11.5)
                        ZervaClickArea { text: "服务器"; anchors.fill: parent; onClicked: root.showServerPopover = !root.showServerPopover }
                    }
                    Text { textFormat: Text.PlainText; text: "·"; color: Qt.rgba(ZervaPaper.inkSoft.r, ZervaPaper.inkSoft.g, ZervaPaper.inkSoft.b, 0.4); font.pointSize: ZervaStyle.pt(11.5) }
                    Text {
                        objectName: "gateResetLink"
                        textFormat: Text.PlainText
                        text: root.texts.resetLink
                        color: ZervaPaper.inkSoft
                        font.pointSize: ZervaStyle.pt(11.5)
                        ZervaClickArea {
                            text: root.texts.resetLink
                            anchors.fill: parent
                            onClicked: {
                                root.isResetPasswordMode = !root.isResetPasswordMode
                                if (root.isResetPasswordMode) root.isRegisterMode = false
                                root.clearError()
                                root.otpStatusNote = ""
                            }
                        }
                    }
                }
                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 4
                    Text { textFormat: Text.PlainText; text: "继续即表示同意"; color: Qt.rgba(ZervaPaper.inkSoft.r, ZervaPaper.inkSoft.g, ZervaPaper.inkSoft.b, 0.75); font.pointSize: ZervaStyle.pt(10) }
                    Text {
                        textFormat: Text.PlainText
                        text: "服务条款"; color: ZervaPaper.inkSoft; font.pointSize: ZervaStyle.pt(10)
                        ZervaClickArea { text: "服务条款"; anchors.fill: parent; onClicked: ZervaLinks.open(ZervaAccountRules.termsURL()) }
                    }
                    Text { textFormat: Text.PlainText; text: "和"; color: Qt.rgba(ZervaPaper.inkSoft.r, ZervaPaper.inkSoft.g, ZervaPaper.inkSoft.b, 0.75); font.pointSize: ZervaStyle.pt(10) }
                    Text {
                        textFormat: Text.PlainText
                        text: "隐私政策"; color: ZervaPaper.inkSoft; font.pointSize: ZervaStyle.pt(10)
                        ZervaClickArea { text: "隐私政策"; anchors.fill: parent; onClicked: ZervaLinks.open(ZervaAccountRules.privacyURL()) }
                    }
                }
            }
        }
    }

    // The server popover, over everything, under its link; a click outside or Esc closes it.
    MouseArea {
        anchors.fill: parent
        visible: root.showServerPopover
        onClicked: root.showServerPopover = false
    }
    ZervaModalScope {
        anchors.fill: parent
        visible: root.showServerPopover
        active: visible
        onEscaped: root.showServerPopover = false
        Rectangle {
            objectName: "gateServerPopover"
            readonly property real anchorX: serverLink.mapToItem(root, serverLink.width / 2, 0).x
            readonly property real anchorY: serverLink.mapToItem(root, 0, serverLink.height).y
            x: Math.max(8, Math.min(root.width - width - 8, anchorX - width / 2))
            y: anchorY + 6 + height > root.height ? anchorY - serverLink.height - 6 - height : anchorY + 6
            width: popColumn.width + 28
            height: popColumn.height + 28
            radius: 10
            color: ZervaPaper.surface
            border.width: 0.6
            border.color: ZervaStyle.faintInk(root.dark, 0.12)
            MouseArea { anchors.fill: parent }
            Column {
                id: popColumn
                x: 14; y: 14
                spacing: 10
                Text { textFormat: Text.PlainText; text: "同步服务器"; color: ZervaPaper.ink; font.pointSize: ZervaStyle.pt(13); font.weight: Font.DemiBold }
                ZervaTextField {
                    objectName: "gateServerField"
                    width: 260
                    monospaced: true
                    placeholder: ZervaAccountRules.defaultServerURL()
                    text: root.serverInput
                    onEdited: (value) => root.serverInput = value
                }
                Item {
                    width: 260
                    height: Math.max(restore.height, confirm.height)
                    ZervaSecondaryButton {
                        id: restore
                        objectName: "gateServerRestore"
                        title: "恢复默认"
                        onClicked: root.serverInput = ZervaAccountRules.defaultServerURL()
                    }
                    ZervaPrimaryButton {
                        id: confirm
                        anchors.right: parent.right
                        title: "确定"
                        onClicked: root.showServerPopover = false
                    }
                }
            }
        }
    }
}
