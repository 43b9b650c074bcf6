pragma ComponentBehavior: Bound

import QtQuick
import Zerva

// The settings sheet's content (460 × 500): appearance, port, LAN trust, the permissions and log rows, the
// software-update row and the about card. State and steps live in `sheet` (a settings sheet presenter).
Item {
    id: root
    objectName: "settingsSheetContent"
    required property var sheet
    property var appearance: null
    property bool dark: false

    // Palette colour of the presenter's caption role.
    function roleColor(name: string): color {
        switch (name) {
        case "statusWarning": return ZervaPaper.statusWarning
        case "accent": return ZervaPaper.accent
        default: return ZervaPaper.inkSoft
        }
    }

    Item {
        id: header
        width: parent.width
        height: 56
        Text {
            textFormat: Text.PlainText
            anchors.left: parent.left
            anchors.leftMargin: 20
            anchors.verticalCenter: parent.verticalCenter
            text: "设置"
            color: ZervaPaper.ink
            font.pixelSize: 16
            font.weight: Font.DemiBold
        }
        Rectangle {
            objectName: "settingsClose"
            anchors.right: parent.right
            anchors.rightMargin: 20
            anchors.verticalCenter: parent.verticalCenter
            width: 28
            height: 28
            radius: 14
            color: root.dark ? Qt.rgba(1, 1, 1, 0.08) : ZervaPaper.fade(ZervaPaper.ink, 0.05)
            ZSymbol { anchors.centerIn: parent; name: "xmark"; size: 12; font.weight: Font.DemiBold; color: ZervaPaper.inkSoft }
            ZervaClickArea { text: "关闭"; anchors.fill: parent; onClicked: root.sheet.dismiss() }
        }
    }
    ZervaHairline { y: header.height; width: parent.width }

    Flickable {
        objectName: "settingsScroll"
        y: header.height + 0.5
        width: parent.width
        height: parent.height - y
        contentHeight: cards.height + 40
        clip: true
        Column {
            id: cards
            x: 20
            y: 20
            width: parent.width - 40
            spacing: 14

            SurfaceCard {
                width: parent.width
                Column {
                    width: parent.width
                    spacing: 10
                    Text {
                        textFormat: Text.PlainText
                        text: "外观"
                        color: ZervaPaper.inkSoft
                        font.family: ZervaStyle.fontFamily
                        font.pointSize: ZervaStyle.pt(11)
                        font.weight: Font.DemiBold
                    }
                    ZervaSegmentedPill {
                        objectName: "appearancePill"
                        items: root.appearance !== null ? root.appearance.modeItems : []
                        selection: root.appearance !== null ? root.appearance.mode : "system"
                        onSelected: value => { if (root.appearance !== null) root.appearance.mode = value }
                    }
                }
            }

            SurfaceCard {
                width: parent.width
                Column {
                    width: parent.width
                    spacing: 12
                    Text { textFormat: Text.PlainText; text: "通用"; color: ZervaPaper.inkSoft; font.pixelSize: 11; font.weight: Font.DemiBold }
                    Item {
                        width: parent.width
                        height: 28
                        Text {
                            textFormat: Text.PlainText
                            anchors.verticalCenter: parent.verticalCenter
                            text: "监听端口"; color: ZervaPaper.ink; font.pixelSize: 13
                        }
                        Row {
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 8
                            ZervaTextField {
                                objectName: "portField"
                                accessibleName: "监听端口"
                                width: 96
                                placeholder: "18787"
                                monospaced: true
                                text: root.sheet.portInput
                                onEdited: value => root.sheet.portInput = value
                            }
                            ZervaSecondaryButton {
                                objectName: "applyPort"
                                title: "应用"
                                onClicked: root.sheet.applyPort()
                            }
                        }
                    }
                    ZervaHairline { width: parent.width }
                    Item {
                        width: parent.width
                        height: 22
                        Text {
                            textFormat: Text.PlainText
                            anchors.verticalCenter: parent.verticalCenter
                            text: "局域网免密"; color: ZervaPaper.ink; font.pixelSize: 13
                        }
                        ToggleSwitch {
                            objectName: "lanSwitch"
                            text: "局域网免密"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            isOn: root.sheet.lanNoAuth
                            onSwitched: value => root.sheet.setLANNoAuth(value)
                        }
                    }
                    ZervaHairline { width: parent.width }
                    SettingsNavRow {
                        objectName: "permissionsRow"
                        title: "系统权限"
                        value: root.sheet.permissionsValue
                        warning: root.sheet.permissionsWarning
                        dark: root.dark
                        onClicked: root.sheet.openPermissions()
                    }
                    ZervaHairline { width: parent.width }
                    SettingsNavRow {
                        objectName: "logsRow"
                        title: "运行日志"
                        dark: root.dark
                        onClicked: root.sheet.openLogs()
                    }
                    ZervaHairline { width: parent.width }
                    Item {
                        objectName: "updateRow"
                        width: parent.width
                        height: Math.max(updateText.height, 26)
                        Column {
                            id: updateText
                            width: parent.width - 110
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 2
                            Text { textFormat: Text.PlainText; text: "软件更新"; color: ZervaPaper.ink; font.pixelSize: 13 }
                            Text {
                                objectName: "updateCaption"
                                textFormat: Text.PlainText
                                width: parent.width
                                text: root.sheet.updateCaption
                                color: root.roleColor(root.sheet.updateCaptionRole)
                                font.pixelSize: 11
                                wrapMode: Text.Wrap
                                maximumLineCount: 2
                                elide: Text.ElideRight
                            }
                        }
                        Rectangle {
                            objectName: "updateProgress"
                            visible: root.sheet.updateControl === "progress"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            width: 14
                            height: 14
                            radius: 7
                            color: "transparent"
                            border.width: 2
                            border.color: ZervaPaper.inkSoft
                            RotationAnimation on rotation { from: 0; to: 360; duration: 900; loops: Animation.Infinite }
                        }
                        ZervaSecondaryButton {
                            objectName: "updateButton"
                            visible: root.sheet.updateControl !== "progress"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            title: root.sheet.updateButtonTitle
                            onClicked: root.sheet.pressUpdateButton()
                        }
                    }
                }
            }

            SurfaceCard {
                objectName: "aboutCard"
                width: parent.width
                Column {
                    width: parent.width
                    spacing: 10
                    Item {
                        width: parent.width
                        height: 40
                        Row {
                            spacing: 12
                            ZervaEmblemMark { width: 40; height: 40 }
                            Column {
                                anchors.verticalCenter: parent.verticalCenter
                                spacing: 2
                                Text { textFormat: Text.PlainText; text: "Zerva"; color: ZervaPaper.ink; font.pixelSize: 13; font.weight: Font.DemiBold }
                                Text {
                                    objectName: "versionLine"
                                    textFormat: Text.PlainText
                                    text: root.sheet.versionLine
                                    color: ZervaPaper.inkSoft
                                    font.pixelSize: 11
                                }
                            }
                        }
                        Row {
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 12
                            Repeater {
                                model: [{ "key": "privacy", "title": "隐私政策", "url": root.sheet.privacyURL },
                                        { "key": "terms", "title": "服务条款", "url": root.sheet.termsURL }]
                                delegate: Text {
                                    id: link
                                    textFormat: Text.PlainText
                                    required property var modelData
                                    objectName: "link-" + modelData.key
                                    text: modelData.title
                                    color: ZervaPaper.inkSoft
                                    font.pixelSize: 11
                                    ZervaClickArea {
                                        text: link.modelData.title
                                        anchors.fill: parent
                                        onClicked: ZervaLinks.open(link.modelData.url)
                                    }
                                }
                            }
                        }
                    }
                    ZervaHairline { width: parent.width }
                }
            }
        }
    }
}
