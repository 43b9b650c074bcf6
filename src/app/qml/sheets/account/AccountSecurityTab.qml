pragma ComponentBehavior: Bound

import QtQuick
import Zerva

// Security: the linked sign-in methods, setting or changing the password, and recent security activity.
Column {
    id: root
    objectName: "accountSecurityTab"
    required property var sheet
    readonly property var account: sheet.account
    readonly property bool busy: sheet.busy
    readonly property bool hasPassword: account.hasPassword === true
    readonly property var providers: account.providers || []
    readonly property int strength: ZervaAccountRules.passwordStrengthLevel(sheet.newPassword)
    readonly property color strengthColor: ZervaPaper[ZervaAccountRules.passwordStrengthRole(strength)]
    readonly property bool canChange: !busy && ZervaAccountRules.characterCount(sheet.newPassword) >= 6
                                      && sheet.newPassword === sheet.confirmPassword
                                      && (!hasPassword || sheet.currentPassword !== "")
    spacing: 14

    SurfaceCard {
        width: parent.width
        padding: 18
        Column {
            width: parent.width
            spacing: 12
            AccountLabelText { text: "已关联登录方式" }
            Repeater {
                model: [
                    { "id": "email", "icon": "key.fill", "title": "邮箱密码", "linked": root.hasPassword,
                      "on": "已设置登录密码", "off": "尚未设置密码，建议补充以防第三方解绑锁定" },
                    { "id": "apple", "icon": "apple.logo", "title": "Apple ID", "linked": root.providers.indexOf("apple") >= 0,
                      "on": "已绑定 Sign in with Apple", "off": "未绑定" },
                    { "id": "google", "icon": "globe", "title": "Google 账号", "linked": root.providers.indexOf("google") >= 0,
                      "on": "已绑定 Google OAuth", "off": "未绑定" }
                ]
                delegate: Column {
                    id: method
                    required property var modelData
                    required property int index
                    width: parent ? parent.width : 0
                    spacing: 12
                    ZervaHairline { visible: method.index > 0; width: parent.width }
                    Item {
                        objectName: "provider-" + method.modelData.id
                        width: parent.width
                        height: 32
                        AccountIconTile {
                            id: tile
                            anchors.verticalCenter: parent.verticalCenter
                            symbol: method.modelData.icon
                            symbolSize: 13.5
                            tone: method.modelData.linked ? ZervaPaper.accent : ZervaPaper.inkSoft
                        }
                        Column {
                            anchors.left: tile.right
                            anchors.leftMargin: 10
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 2
                            Text { textFormat: Text.PlainText; text: method.modelData.title; color: ZervaPaper.ink; font.pointSize: ZervaStyle.pt(12.5); font.weight: Font.Medium }
                            Text { textFormat: Text.PlainText; text: method.modelData.linked ? method.modelData.on : method.modelData.off; color: ZervaPaper.inkSoft; font.pointSize: ZervaStyle.pt(10) }
                        }
                        Row {
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 10
                            AccountTag {
                                anchors.verticalCenter: parent.verticalCenter
                                text: method.modelData.linked ? "已关联" : "未关联"
                                tone: method.modelData.linked ? ZervaPaper.statusPositive : ZervaPaper.inkSoft
                            }
                            AccountTextButton {
                                objectName: "unlink-" + method.modelData.id
                                visible: method.modelData.id !== "email" && method.modelData.linked
                                anchors.verticalCenter: parent.verticalCenter
                                text: "解绑"
                                font.weight: Font.DemiBold
                                tint: ZervaPaper.statusDanger
                                isDisabled: !root.sheet.canSafelyUnlinkOAuth || root.busy
                                onClicked: root.sheet.pendingUnlinkProvider = method.modelData.id
                            }
                        }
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
            spacing: 10
            Item {
                width: parent.width
                height: 18
                AccountLabelText { text: root.hasPassword ? "修改登录密码" : "设置登录密码" }
                AccountTextButton {
                    anchors.right: parent.right
                    text: root.sheet.showPlainPassword ? "隐藏密码" : "显示密码"
                    onClicked: root.sheet.showPlainPassword = !root.sheet.showPlainPassword
                }
            }
            ZervaTextField {
                objectName: "currentPasswordField"
                visible: root.hasPassword
                width: parent.width
                isSecure: !root.sheet.showPlainPassword
                placeholder: "当前密码"
                text: root.sheet.currentPassword
                onEdited: (value) => root.sheet.currentPassword = value
            }
            ZervaTextField {
                objectName: "newPasswordField"
                width: parent.width
                isSecure: !root.sheet.showPlainPassword
                placeholder: "新密码（不少于 6 位，建议含字母与数字）"
                text: root.sheet.newPassword
                onEdited: (value) => root.sheet.newPassword = value
            }
            Row {
                width: parent.width
                spacing: 6
                Repeater {
                    model: 3
                    delegate: Rectangle {
                        required property int index
                        width: (root.width - 36 - 56 - 18) / 3
                        height: 4
                        radius: 2
                        anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                        color: root.strength >= index + 1 ? root.strengthColor
                                                          : (ZervaPaper.dark ? Qt.rgba(1, 1, 1, 0.06) : Qt.rgba(ZervaPaper.ink.r, ZervaPaper.ink.g, ZervaPaper.ink.b, 0.05))
                    }
                }
                Text {
                    objectName: "strengthLabel"
                    textFormat: Text.PlainText
                    width: 56
                    horizontalAlignment: Text.AlignRight
                    text: ZervaAccountRules.passwordStrengthLabel(root.strength)
                    color: root.strengthColor
                    font.pointSize: ZervaStyle.pt(10)
                    font.weight: Font.Medium
                }
            }
            ZervaTextField {
                objectName: "confirmPasswordField"
                width: parent.width
                isSecure: !root.sheet.showPlainPassword
                placeholder: "确认新密码"
                text: root.sheet.confirmPassword
                onEdited: (value) => root.sheet.confirmPassword = value
            }
            Text {
                textFormat: Text.PlainText
                visible: root.sheet.confirmPassword !== "" && root.sheet.confirmPassword !== root.sheet.newPassword
                text: "两次输入的新密码不一致"
                color: ZervaPaper.statusDanger
                font.pointSize: ZervaStyle.pt(10)
            }
            Item {
                width: parent.width
                height: changePassword.height
                ZervaPrimaryButton {
                    id: changePassword
                    objectName: "changePassword"
                    anchors.right: parent.right
                    title: root.hasPassword ? "更新密码" : "设置密码"
                    isDisabled: !root.canChange
                    onClicked: root.sheet.call("changePassword", [root.sheet.currentPassword, root.sheet.newPassword], (ok) => {
                        if (!ok) return
                        root.sheet.currentPassword = ""
                        root.sheet.newPassword = ""
                        root.sheet.confirmPassword = ""
                    })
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
            Item {
                width: parent.width
                height: 18
                AccountLabelText { objectName: "eventsHeading"; text: "最近安全活动（" + root.sheet.securityEvents.length + "）" }
                AccountTextButton {
                    anchors.right: parent.right
                    text: "刷新"
                    onClicked: root.sheet.call("refreshSecurityEvents", [])
                }
            }
            Text {
                textFormat: Text.PlainText
                visible: root.sheet.securityEvents.length === 0
                text: "暂无安全活动记录"
                color: ZervaPaper.inkSoft
                font.pointSize: ZervaStyle.pt(11)
            }
            Repeater {
                model: root.sheet.securityEvents.slice(0, 15)
                delegate: Column {
                    id: event
                    required property var modelData
                    required property int index
                    width: parent ? parent.width : 0
                    spacing: 10
                    readonly property bool ok: modelData.status === "ok"
                    Item {
                        width: parent.width
                        height: 30
                        AccountIconTile {
                            id: eventTile
                            width: 24; height: 24; radius: 6
                            anchors.verticalCenter: parent.verticalCenter
                            symbol: event.modelData.icon
                            symbolSize: 12.5
                            tone: event.ok ? ZervaPaper.inkSoft : ZervaPaper.statusDanger
                        }
                        Column {
                            anchors.left: eventTile.right
                            anchors.leftMargin: 10
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 1
                            Text { textFormat: Text.PlainText; text: event.modelData.title; color: ZervaPaper.ink; font.pointSize: ZervaStyle.pt(12.5); font.weight: Font.Medium }
                            Text {
                                textFormat: Text.PlainText
                                text: ZervaAccountRules.localDate(event.modelData.ts, "MM-dd HH:mm")
                                      + (event.modelData.ip ? " · IP " + event.modelData.ip : "")
                                color: ZervaPaper.inkSoft
                                font.pointSize: ZervaStyle.pt(10)
                            }
                        }
                        Text {
                            textFormat: Text.PlainText
                            visible: !event.ok
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            text: "异常"
                            color: ZervaPaper.statusDanger
                            font.pointSize: ZervaStyle.pt(10)
                            font.weight: Font.DemiBold
                        }
                    }
                    ZervaHairline { visible: event.index < Math.min(15, root.sheet.securityEvents.length) - 1; width: parent.width }
                }
            }
        }
    }
}
