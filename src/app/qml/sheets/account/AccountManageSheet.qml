pragma ComponentBehavior: Bound

import QtQuick
import Zerva

// Account management: the rail (identity, four tabs, sign-out), the selected tab under its banners, and the
// sheet's confirmations. View state of all four tabs lives here; the tabs read and write it.
Item {
    id: root
    objectName: "accountManageSheet"
    required property var vm
    property bool dark: false
    signal dismissed()

    readonly property var tabs: [
        { "id": "profile", "title": "个人资料", "icon": "person.crop.circle" },
        { "id": "security", "title": "安全与登录", "icon": "lock.shield" },
        { "id": "devices", "title": "设备与会话", "icon": "laptopcomputer.and.iphone" },
        { "id": "dataPrivacy", "title": "数据与隐私", "icon": "lock.doc" }
    ]
    property string selectedTab: "profile"
    property string nameDraft: ""
    property string newEmailDraft: ""
    property string emailPasswordDraft: ""
    property string emailOTPDraft: ""
    property int emailCooldown: 0
    property string currentPassword: ""
    property string newPassword: ""
    property string confirmPassword: ""
    property bool showPlainPassword: false
    property bool copiedID: false
    property var pendingRemoveDevice: null
    property string pendingUnlinkProvider: ""
    property bool showRevokeOthersConfirm: false
    property bool showSignOutConfirm: false
    property bool showDeleteConfirm: false
    property string deleteConfirmText: ""

    readonly property var account: root.vm !== null && root.vm.account ? root.vm.account : ({})
    readonly property bool busy: root.vm !== null && root.vm.isAccountSyncBusy === true
    readonly property var sessions: root.vm !== null && root.vm.accountSessions ? root.vm.accountSessions : []
    readonly property var devices: root.vm !== null && root.vm.accountSyncedDevices ? root.vm.accountSyncedDevices : []
    readonly property var securityEvents: root.vm !== null && root.vm.accountSecurityEvents ? root.vm.accountSecurityEvents : []
    readonly property int otherSessionCount: sessions.filter(s => !s.is_current).length
    readonly property bool canSafelyUnlinkOAuth: ZervaAccountRules.canSafelyUnlinkOAuth(account.providers || [],
                                                                                       account.hasPassword === true)
    readonly property string errorText: root.vm !== null && root.vm.accountSyncError ? root.vm.accountSyncError : ""
    readonly property string noticeText: root.vm !== null && root.vm.accountStatusNotice ? root.vm.accountStatusNotice : ""

    // Runs a view model operation; `then(ok)` runs when it has finished.
    // Cleared when the sheet goes: an answer that comes later finds nothing to update.
    readonly property var liveness: ({ "alive": true })
    Component.onDestruction: liveness.alive = false
    function call(operation, args, then) {
        if (root.vm === null || root.vm.accountCall === undefined) return
        const life = root.liveness
        root.vm.accountCall(operation, args || [], (ok) => { if (then && life.alive) then(ok) })
    }
    function clearBanners() {
        if (root.vm === null) return
        root.vm.accountSyncError = ""
        if (root.vm.accountStatusNotice !== undefined) root.vm.accountStatusNotice = ""
    }

    Component.onCompleted: {
        root.nameDraft = root.account.displayName || ""
        root.clearBanners()
        root.call("refreshAll", [], () => { root.nameDraft = root.account.displayName || "" })
    }

    Rectangle { anchors.fill: parent; color: ZervaPaper.paper }

    // The rail.
    Rectangle {
        id: rail
        width: 204
        height: parent.height
        color: Qt.rgba(ZervaPaper.surface.r, ZervaPaper.surface.g, ZervaPaper.surface.b, root.dark ? 0.45 : 0.65)
        Column {
            width: parent.width
            Item { width: 1; height: 22 }
            AccountAvatar {
                anchors.horizontalCenter: parent.horizontalCenter
                avatarURL: root.account.avatarURL || ""
                displayName: root.account.displayName || ""
                email: root.account.email || ""
                size: 56
                dark: root.dark
            }
            Item { width: 1; height: 10 }
            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 4
                Text {
                    objectName: "railName"
                    textFormat: Text.PlainText
                    width: Math.min(implicitWidth, rail.width - 44)
                    elide: Text.ElideRight
                    text: root.account.displayName ? root.account.displayName : (root.account.email || "")
                    color: ZervaPaper.ink
                    font.pointSize: ZervaStyle.pt(14)
                    font.weight: Font.DemiBold
                }
                ZSymbol {
                    visible: root.account.emailVerified === true
                    anchors.verticalCenter: parent.verticalCenter
                    name: "checkmark.seal.fill"; size: 11; color: ZervaPaper.accent
                }
            }
            Item { width: 1; height: 3 }
            Text {
                textFormat: Text.PlainText
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(implicitWidth, rail.width - 28)
                elide: Text.ElideRight
                text: root.account.email || ""
                color: ZervaPaper.inkSoft
                font.pointSize: ZervaStyle.pt(10)
            }
            Item { width: 1; height: 16 }
            ZervaHairline { x: 14; width: parent.width - 28 }
            Column {
                x: 12; y: 0
                width: parent.width - 24
                topPadding: 12
                spacing: 3
                Repeater {
                    model: root.tabs
                    delegate: Rectangle {
                        id: tabRow
                        required property var modelData
                        objectName: "accountTab-" + modelData.id
                        readonly property bool selected: root.selectedTab === modelData.id
                        width: parent ? parent.width : 0
                        height: 34
                        radius: 8
                        color: selected ? Qt.rgba(ZervaPaper.accent.r, ZervaPaper.accent.g, ZervaPaper.accent.b, root.dark ? 0.2 : 0.12) : "transparent"
                        Row {
                            x: 10
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 9
                            ZSymbol { width: 18; name: tabRow.modelData.icon; size: 13.5; color: tabRow.selected ? ZervaPaper.accent : ZervaPaper.inkSoft }
                            Text {
                                textFormat: Text.PlainText
                                text: tabRow.modelData.title
                                color: tabRow.selected ? ZervaPaper.ink : ZervaPaper.inkSoft
                                font.pointSize: ZervaStyle.pt(13)
                                font.weight: tabRow.selected ? Font.DemiBold : Font.Normal
                            }
                        }
                        ZervaClickArea {
                            text: tabRow.modelData.title
                            arrowKeys: true
                            anchors.fill: parent
                            onClicked: { root.selectedTab = tabRow.modelData.id; root.clearBanners() }
                        }
                    }
                }
            }
        }
        Column {
            anchors.bottom: parent.bottom
            width: parent.width
            ZervaHairline { x: 14; width: parent.width - 28 }
            Item {
                objectName: "signOutRow"
                width: parent.width
                height: 44
                Row {
                    x: 18
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8
                    ZSymbol { name: "rectangle.portrait.and.arrow.right"; size: 12.5; color: ZervaPaper.inkSoft }
                    Text { textFormat: Text.PlainText; text: "退出登录"; color: ZervaPaper.inkSoft; font.pointSize: ZervaStyle.pt(12.5); font.weight: Font.Medium }
                }
                ZervaClickArea { text: "退出登录"; anchors.fill: parent; onClicked: root.showSignOutConfirm = true }
            }
        }
    }
    Rectangle { x: rail.width; width: ZervaStyle.hairlineWidth; height: parent.height; color: ZervaStyle.faintInk(root.dark, 0.08) }

    // The right pane.
    Item {
        x: rail.width + 0.7
        width: parent.width - x
        height: parent.height
        Item {
            id: header
            width: parent.width
            height: 56
            Text {
                objectName: "accountTabTitle"
                textFormat: Text.PlainText
                x: 22
                anchors.verticalCenter: parent.verticalCenter
                text: root.tabs.find(t => t.id === root.selectedTab).title
                color: ZervaPaper.ink
                font.pointSize: ZervaStyle.pt(16)
                font.weight: Font.DemiBold
            }
            Rectangle {
                objectName: "accountClose"
                anchors.right: parent.right
                anchors.rightMargin: 22
                anchors.verticalCenter: parent.verticalCenter
                width: 28; height: 28; radius: 14
                color: root.dark ? Qt.rgba(1, 1, 1, 0.08) : Qt.rgba(ZervaPaper.ink.r, ZervaPaper.ink.g, ZervaPaper.ink.b, 0.05)
                ZSymbol { anchors.centerIn: parent; name: "xmark"; size: 12; color: ZervaPaper.inkSoft }
                ZervaClickArea { text: "关闭"; anchors.fill: parent; onClicked: root.dismissed() }
            }
        }
        ZervaHairline { y: header.height; width: parent.width }
        Flickable {
            y: header.height + 1
            width: parent.width
            height: parent.height - y
            contentHeight: body.height + 44
            clip: true
            Column {
                id: body
                x: 22; y: 22
                width: parent.width - 44
                spacing: 14
                AccountBanner {
                    objectName: "noticeBanner"
                    visible: root.noticeText !== ""
                    width: parent.width
                    text: root.noticeText
                    dark: root.dark
                }
                AccountBanner {
                    objectName: "errorBanner"
                    visible: root.errorText !== ""
                    width: parent.width
                    text: root.errorText
                    tint: ZervaPaper.statusDanger
                    icon: "exclamationmark.triangle.fill"
                    dark: root.dark
                }
                AccountProfileTab { visible: root.selectedTab === "profile"; sheet: root; width: parent.width }
                AccountSecurityTab { visible: root.selectedTab === "security"; sheet: root; width: parent.width }
                AccountDevicesTab { visible: root.selectedTab === "devices"; sheet: root; width: parent.width }
                AccountDataTab { visible: root.selectedTab === "dataPrivacy"; sheet: root; width: parent.width }
            }
        }
    }

    AccountConfirm {
        objectName: "signOutConfirm"
        anchors.fill: parent
        visible: root.showSignOutConfirm
        title: "退出登录？"
        message: "退出后将暂停云端设备同步与 E2EE 中继，本地配置与对话不会丢失。"
        confirmTitle: "退出登录"
        onCancelled: root.showSignOutConfirm = false
        onConfirmed: { root.showSignOutConfirm = false; root.call("signOut", [], () => root.dismissed()) }
    }
    AccountConfirm {
        objectName: "removeDeviceConfirm"
        anchors.fill: parent
        visible: root.pendingRemoveDevice !== null
        title: root.pendingRemoveDevice !== null ? "移除设备「" + root.pendingRemoveDevice.deviceName + "」？" : ""
        message: "该设备的云端连接记录将被移除。"
        confirmTitle: "移除"
        onCancelled: root.pendingRemoveDevice = null
        onConfirmed: {
            const device = root.pendingRemoveDevice
            root.pendingRemoveDevice = null
            if (device !== null) root.call("removeDevice", [device.deviceID])
        }
    }
    AccountConfirm {
        objectName: "unlinkConfirm"
        anchors.fill: parent
        visible: root.pendingUnlinkProvider !== ""
        title: "解绑 " + (root.pendingUnlinkProvider === "apple" ? "Apple ID" : "Google 账号") + "？"
        message: "解绑后将无法再通过该方式登录，你仍可使用剩余的登录方式。"
        confirmTitle: "确认解绑"
        onCancelled: root.pendingUnlinkProvider = ""
        onConfirmed: {
            const provider = root.pendingUnlinkProvider
            root.pendingUnlinkProvider = ""
            if (provider !== "") root.call("unlink", [provider])
        }
    }
    AccountConfirm {
        objectName: "revokeOthersConfirm"
        anchors.fill: parent
        visible: root.showRevokeOthersConfirm
        title: "下线其他全部 " + root.otherSessionCount + " 台设备？"
        message: "当前 Mac 会话保持在线，其他设备需重新登录。"
        confirmTitle: "全部下线"
        onCancelled: root.showRevokeOthersConfirm = false
        onConfirmed: { root.showRevokeOthersConfirm = false; root.call("revokeOthers", []) }
    }
    AccountConfirm {
        objectName: "deleteConfirm"
        anchors.fill: parent
        visible: root.showDeleteConfirm
        title: "永久删除账号？"
        message: "将永久删除你的 " + ZervaAccountRules.serviceDomain() + " 账号、云端设备记录与登录会话，本地工作区与密钥保留。此操作不可撤销。"
        confirmTitle: "永久删除"
        onCancelled: root.showDeleteConfirm = false
        onConfirmed: {
            root.showDeleteConfirm = false
            root.call("delete", [], (ok) => { if (ok) root.dismissed() })
        }
    }
}
