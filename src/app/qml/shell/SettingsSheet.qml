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
    ShellColors { id: colors; dark: root.dark }

    Item {
        id: header
        width: parent.width
        height: 56
        Text {
            anchors.left: parent.left
            anchors.leftMargin: 20
            anchors.verticalCenter: parent.verticalCenter
            text: "设置"
            color: colors.ink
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
            color: root.dark ? Qt.rgba(1, 1, 1, 0.08) : colors.alpha(colors.ink, 0.05)
            ShellGlyph { anchors.centerIn: parent; symbol: "xmark"; size: 12; color: colors.inkSoft }
            MouseArea { anchors.fill: parent; onClicked: root.sheet.dismiss() }
        }
    }
    Rectangle { y: header.height; width: parent.width; height: 0.5; color: colors.hairline }

    Flickable {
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

            Rectangle {
                width: parent.width
                height: appearanceColumn.height + 32
                radius: 12
                color: colors.surface
                Column {
                    id: appearanceColumn
                    x: 16; y: 16
                    width: parent.width - 32
                    spacing: 10
                    Text { text: "外观"; color: colors.inkSoft; font.pixelSize: 11; font.weight: Font.DemiBold }
                    Row {
                        spacing: 4
                        Repeater {
                            model: [{ "mode": "system", "title": "跟随系统" }, { "mode": "light", "title": "浅色" },
                                    { "mode": "dark", "title": "深色" }]
                            delegate: Rectangle {
                                id: segment
                                required property var modelData
                                objectName: "appearance-" + modelData.mode
                                readonly property bool selected: root.appearance !== null
                                                                 && root.appearance.mode === modelData.mode
                                width: 80
                                height: 26
                                radius: 13
                                color: selected ? colors.alpha(colors.accent, 0.16) : colors.alpha(colors.ink, 0.04)
                                Text {
                                    anchors.centerIn: parent
                                    text: segment.modelData.title
                                    color: segment.selected ? colors.accent : colors.inkSoft
                                    font.pixelSize: 12
                                    font.weight: segment.selected ? Font.DemiBold : Font.Normal
                                }
                                MouseArea {
                                    anchors.fill: parent
                                    onClicked: if (root.appearance !== null) root.appearance.mode = segment.modelData.mode
                                }
                            }
                        }
                    }
                }
            }

            Rectangle {
                width: parent.width
                height: generalColumn.height + 32
                radius: 12
                color: colors.surface
                Column {
                    id: generalColumn
                    x: 16; y: 16
                    width: parent.width - 32
                    spacing: 12
                    Text { text: "通用"; color: colors.inkSoft; font.pixelSize: 11; font.weight: Font.DemiBold }
                    Item {
                        width: parent.width
                        height: 28
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: "监听端口"; color: colors.ink; font.pixelSize: 13
                        }
                        Row {
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 8
                            Rectangle {
                                width: 96
                                height: 26
                                radius: 7
                                color: colors.alpha(colors.ink, 0.04)
                                border.width: 0.5
                                border.color: colors.hairline
                                TextInput {
                                    id: portField
                                    objectName: "portField"
                                    anchors.fill: parent
                                    anchors.leftMargin: 8
                                    verticalAlignment: TextInput.AlignVCenter
                                    font.family: "monospace"
                                    font.pixelSize: 12
                                    color: colors.ink
                                    text: root.sheet.portInput
                                    onTextEdited: root.sheet.portInput = text
                                }
                                Text {
                                    anchors.fill: portField
                                    verticalAlignment: Text.AlignVCenter
                                    visible: portField.text === ""
                                    text: "18787"
                                    color: colors.alpha(colors.inkSoft, 0.6)
                                    font: portField.font
                                }
                            }
                            ShellButton {
                                objectName: "applyPort"
                                title: "应用"
                                dark: root.dark
                                onClicked: root.sheet.applyPort()
                            }
                        }
                    }
                    Rectangle { width: parent.width; height: 0.5; color: colors.hairline }
                    Item {
                        width: parent.width
                        height: 22
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: "局域网免密"; color: colors.ink; font.pixelSize: 13
                        }
                        ShellSwitch {
                            objectName: "lanSwitch"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            checked: root.sheet.lanNoAuth
                            tint: colors.accent
                            onToggled: value => root.sheet.setLANNoAuth(value)
                        }
                    }
                    Rectangle { width: parent.width; height: 0.5; color: colors.hairline }
                    SettingsNavRow {
                        objectName: "permissionsRow"
                        title: "系统权限"
                        value: root.sheet.permissionsValue
                        warning: root.sheet.permissionsWarning
                        dark: root.dark
                        onClicked: root.sheet.openPermissions()
                    }
                    Rectangle { width: parent.width; height: 0.5; color: colors.hairline }
                    SettingsNavRow {
                        objectName: "logsRow"
                        title: "运行日志"
                        dark: root.dark
                        onClicked: root.sheet.openLogs()
                    }
                    Rectangle { width: parent.width; height: 0.5; color: colors.hairline }
                    Item {
                        objectName: "updateRow"
                        width: parent.width
                        height: Math.max(updateText.height, 26)
                        Column {
                            id: updateText
                            width: parent.width - 110
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 2
                            Text { text: "软件更新"; color: colors.ink; font.pixelSize: 13 }
                            Text {
                                objectName: "updateCaption"
                                width: parent.width
                                text: root.sheet.updateCaption
                                color: colors.role(root.sheet.updateCaptionRole)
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
                            border.color: colors.inkSoft
                            RotationAnimation on rotation { from: 0; to: 360; duration: 900; loops: Animation.Infinite }
                        }
                        ShellButton {
                            objectName: "updateButton"
                            visible: root.sheet.updateControl !== "progress"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            title: root.sheet.updateButtonTitle
                            dark: root.dark
                            onClicked: root.sheet.pressUpdateButton()
                        }
                    }
                }
            }

            Rectangle {
                width: parent.width
                height: aboutColumn.height + 32
                radius: 12
                color: colors.surface
                Column {
                    id: aboutColumn
                    x: 16; y: 16
                    width: parent.width - 32
                    spacing: 10
                    Row {
                        spacing: 12
                        Rectangle {
                            width: 40; height: 40; radius: 10
                            color: colors.alpha(colors.accent, 0.16)
                            Text { anchors.centerIn: parent; text: "Z"; color: colors.accent; font.pixelSize: 20; font.weight: Font.Bold }
                        }
                        Column {
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 2
                            Text { text: "Zerva"; color: colors.ink; font.pixelSize: 13; font.weight: Font.DemiBold }
                            Text { text: String(Qt.application.version); color: colors.inkSoft; font.pixelSize: 11 }
                        }
                    }
                    Rectangle { width: parent.width; height: 0.5; color: colors.hairline }
                }
            }
        }
    }
}
