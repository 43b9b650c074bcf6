pragma ComponentBehavior: Bound

import QtQuick
import Zerva

// Devices and sessions: the account's sign-in sessions and its Zerva gateways. A gateway shows its key
// fingerprint only; no token of any kind reaches this view.
Column {
    id: root
    objectName: "accountDevicesTab"
    required property var sheet
    spacing: 14

    SurfaceCard {
        width: parent.width
        padding: 18
        Column {
            width: parent.width
            spacing: 12
            Item {
                width: parent.width
                height: 18
                AccountLabelText { objectName: "sessionsHeading"; text: "在线登录会话（" + root.sheet.sessions.length + "）" }
                Row {
                    anchors.right: parent.right
                    spacing: 12
                    AccountTextButton {
                        objectName: "revokeOthers"
                        visible: root.sheet.otherSessionCount >= 1
                        text: "下线其他全部设备（" + root.sheet.otherSessionCount + "）"
                        tint: ZervaPaper.statusDanger
                        font.weight: Font.DemiBold
                        onClicked: root.sheet.showRevokeOthersConfirm = true
                    }
                    AccountTextButton { text: "刷新"; onClicked: root.sheet.call("refreshSessions", []) }
                }
            }
            Text {
                textFormat: Text.PlainText
                visible: root.sheet.sessions.length === 0
                text: "暂无会话数据"
                color: ZervaPaper.inkSoft
                font.pointSize: ZervaStyle.pt(11)
            }
            Repeater {
                model: root.sheet.sessions
                delegate: Column {
                    id: session
                    required property var modelData
                    required property int index
                    readonly property bool current: modelData.is_current === true
                    width: parent ? parent.width : 0
                    spacing: 10
                    Item {
                        objectName: "session-" + session.modelData.id
                        width: parent.width
                        height: 32
                        AccountIconTile {
                            id: sessionTile
                            width: 30; height: 30; radius: 8
                            anchors.verticalCenter: parent.verticalCenter
                            symbol: (session.modelData.device_label || "").toLowerCase().indexOf("mac") >= 0 ? "laptopcomputer" : "iphone"
                            symbolSize: 14
                            tone: session.current ? ZervaPaper.statusPositive : ZervaPaper.inkSoft
                            fill: session.current ? Qt.rgba(ZervaPaper.statusPositive.r, ZervaPaper.statusPositive.g, ZervaPaper.statusPositive.b, 0.14)
                                                  : (ZervaPaper.dark ? Qt.rgba(1, 1, 1, 0.06) : Qt.rgba(ZervaPaper.ink.r, ZervaPaper.ink.g, ZervaPaper.ink.b, 0.05))
                        }
                        Column {
                            anchors.left: sessionTile.right
                            anchors.leftMargin: 10
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 2
                            Row {
                                spacing: 6
                                Text { textFormat: Text.PlainText; text: session.modelData.device_label; color: ZervaPaper.ink; font.pointSize: ZervaStyle.pt(12.5); font.weight: Font.Medium }
                                AccountTag { visible: session.current; text: "当前设备"; anchors.verticalCenter: parent.verticalCenter }
                            }
                            Text {
                                textFormat: Text.PlainText
                                text: "IP " + session.modelData.client_ip + " · 活跃于 " + ZervaAccountRules.relativeTime(session.modelData.last_used_at)
                                color: ZervaPaper.inkSoft
                                font.pointSize: ZervaStyle.pt(10)
                            }
                        }
                        AccountTextButton {
                            objectName: "revoke-" + session.modelData.id
                            visible: !session.current
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            text: "下线"
                            tint: ZervaPaper.statusDanger
                            onClicked: root.sheet.call("revokeSession", [session.modelData.id])
                        }
                    }
                    ZervaHairline { visible: session.index < root.sheet.sessions.length - 1; width: parent.width }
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
                AccountLabelText { objectName: "devicesHeading"; text: "已同步 Zerva 主机（" + root.sheet.devices.length + "）" }
                AccountTextButton {
                    objectName: "syncNow"
                    anchors.right: parent.right
                    text: "立即同步"
                    onClicked: root.sheet.call("heartbeat", [])
                }
            }
            Text {
                textFormat: Text.PlainText
                visible: root.sheet.devices.length === 0
                text: "暂无已注册的 Zerva 设备记录"
                color: ZervaPaper.inkSoft
                font.pointSize: ZervaStyle.pt(11)
            }
            Repeater {
                model: root.sheet.devices
                delegate: Column {
                    id: device
                    required property var modelData
                    required property int index
                    readonly property bool hasKey: device.modelData.e2eePublicKey !== undefined && device.modelData.e2eePublicKey !== ""
                    width: parent ? parent.width : 0
                    spacing: 10
                    Item {
                        objectName: "device-" + device.modelData.deviceID
                        width: parent.width
                        height: deviceText.height + 4
                        Rectangle {
                            id: dot
                            width: 7.5; height: 7.5; radius: 3.75
                            anchors.verticalCenter: parent.verticalCenter
                            color: device.modelData.online === true ? ZervaPaper.statusPositive
                                                                    : Qt.rgba(ZervaPaper.inkSoft.r, ZervaPaper.inkSoft.g, ZervaPaper.inkSoft.b, 0.35)
                        }
                        Column {
                            id: deviceText
                            anchors.left: dot.right
                            anchors.leftMargin: 10
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 2
                            Text { textFormat: Text.PlainText; text: device.modelData.deviceName; color: ZervaPaper.ink; font.pointSize: ZervaStyle.pt(12.5); font.weight: Font.Medium }
                            Text {
                                textFormat: Text.PlainText
                                text: device.modelData.platform + " · " + (device.modelData.agents || []).length + " 个客户端 · "
                                      + ZervaAccountRules.relativeTime(device.modelData.lastSeenAt)
                                color: ZervaPaper.inkSoft
                                font.pointSize: ZervaStyle.pt(10)
                            }
                            Text {
                                objectName: "fingerprint"
                                textFormat: Text.PlainText
                                visible: device.hasKey
                                text: "E2EE 公钥指纹 · " + ZervaAccountRules.shortFingerprint(device.modelData.e2eePublicKey || "")
                                color: Qt.rgba(ZervaPaper.inkSoft.r, ZervaPaper.inkSoft.g, ZervaPaper.inkSoft.b, 0.8)
                                font.family: ZervaStyle.monoFamily
                                font.pointSize: ZervaStyle.pt(9.5)
                            }
                        }
                        AccountTextButton {
                            objectName: "removeDevice-" + device.modelData.deviceID
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            text: "移除"
                            tint: ZervaPaper.statusDanger
                            onClicked: root.sheet.pendingRemoveDevice = device.modelData
                        }
                    }
                    ZervaHairline { visible: device.index < root.sheet.devices.length - 1; width: parent.width }
                }
            }
        }
    }
}
