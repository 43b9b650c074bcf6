pragma ComponentBehavior: Bound

import QtQuick
import Zerva

// The main window's root: the sign-in gate or the sidebar with the selected page, and every sheet of the
// window over both. Decisions come from the sidebar presenter (`shell`); the view model is read for flags.
Item {
    id: root
    objectName: "mainSplitView"
    required property var vm
    required property var shell
    property var appearance: null
    property bool dark: false

    // Palette colour of a presenter's role name.
    function roleColor(name: string): color {
        switch (name) {
        case "statusPositive": return ZervaPaper.statusPositive
        case "statusWarning": return ZervaPaper.statusWarning
        case "accent": return ZervaPaper.accent
        default: return ZervaPaper.inkSoft
        }
    }

    // Paper under the gate and the fade between it and the split view. Once the split view is fully shown,
    // its sidebar, divider and page background cover every pixel opaquely, and a software rasteriser would
    // still test each covered pixel of this fill at every frame.
    Rectangle {
        objectName: "paperUnderlay"
        anchors.fill: parent
        visible: !split.visible || split.opacity < 1
        color: ZervaPaper.paper
    }

    Item {
        id: gate
        objectName: "loginGate"
        anchors.fill: parent
        opacity: root.shell.showLoginGate ? 1 : 0
        visible: root.shell.showLoginGate || opacity > 0
        Behavior on opacity { NumberAnimation { duration: 180 } }
        // Made when shown, so each showing starts with empty fields.
        Repeater {
            model: root.shell.showLoginGate ? 1 : 0
            delegate: LoginGate { width: gate.width; height: gate.height; vm: root.vm; dark: root.dark }
        }
    }

    Item {
        id: split
        objectName: "splitView"
        anchors.fill: parent
        opacity: root.shell.showLoginGate ? 0 : 1
        visible: !root.shell.showLoginGate || opacity > 0
        Behavior on opacity { NumberAnimation { duration: 180 } }

        Rectangle {
            id: sidebar
            objectName: "sidebar"
            width: 210
            height: parent.height
            // Opaque: faded paper over the paper below is the paper, and an opaque fill is not blended.
            color: ZervaPaper.paper

            Column {
                id: sidebarTop
                width: parent.width
                spacing: 0

                Item { width: 1; height: root.shell.cardTopPadding }

                Rectangle {
                    id: card
                    objectName: "accountCard"
                    x: 12
                    width: parent.width - 24
                    height: 48
                    radius: 11
                    color: ZervaPaper.fade(ZervaPaper.surface, root.dark ? 0.55 : 0.72)
                    border.width: 0.5
                    border.color: ZervaStyle.faintInk(root.dark, 0.08)
                    Row {
                        anchors.verticalCenter: parent.verticalCenter
                        x: 10
                        spacing: 10
                        AccountAvatar {
                            objectName: "accountCardAvatar"
                            readonly property var account: root.vm.account ? root.vm.account : ({})
                            size: 32
                            cornerRadius: 9
                            dark: root.dark
                            isSignedIn: root.shell.cardSignedIn
                            avatarURL: account.avatarURL || ""
                            displayName: account.displayName || ""
                            email: account.email || ""
                        }
                        Column {
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 1.5
                            Text {
                                objectName: "accountCardTitle"
                                textFormat: Text.PlainText
                                width: card.width - 84
                                elide: Text.ElideRight
                                text: root.shell.cardTitle
                                color: ZervaPaper.ink
                                font.pixelSize: 13
                                font.weight: Font.DemiBold
                            }
                            Row {
                                spacing: 4
                                Rectangle {
                                    objectName: "accountCardDot"
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: 5.5
                                    height: 5.5
                                    radius: 2.75
                                    color: root.roleColor(root.shell.cardDotRole)
                                }
                                Text {
                                    objectName: "accountCardStatus"
                                    textFormat: Text.PlainText
                                    width: card.width - 92
                                    elide: Text.ElideRight
                                    text: root.shell.cardStatus
                                    color: ZervaPaper.inkSoft
                                    font.pixelSize: 10
                                }
                            }
                        }
                    }
                    ZSymbol {
                        anchors.right: parent.right
                        anchors.rightMargin: 10
                        anchors.verticalCenter: parent.verticalCenter
                        name: "chevron.right"
                        size: 10
                        color: ZervaPaper.fade(ZervaPaper.inkSoft, 0.6)
                    }
                    ZervaClickArea {
                        text: root.shell.cardTitle
                        anchors.fill: parent
                        onClicked: root.shell.openAccountCard()
                    }
                }

                Item { width: 1; height: 12 }

                Column {
                    x: 10
                    width: parent.width - 20
                    spacing: 3
                    Repeater {
                        model: root.shell.tabs
                        delegate: Rectangle {
                            id: row
                            required property var modelData
                            objectName: "tab-" + modelData.tab
                            width: parent ? parent.width : 0
                            height: 32
                            radius: 10
                            color: modelData.selected
                                   ? ZervaPaper.fade(ZervaPaper.surface, root.dark ? 0.85 : 0.95) : "transparent"
                            border.width: modelData.selected ? 0.6 : 0
                            border.color: ZervaStyle.hairline(ZervaPaper.dark)
                            ZShadow {
                                visible: row.modelData.selected
                                anchors.fill: parent
                                anchors.margins: -margin
                                z: -1
                                radius: parent.radius
                                color: root.dark ? Qt.rgba(0, 0, 0, 0.22) : ZervaPaper.fade(ZervaPaper.ink, 0.045)
                                blur: 4
                                offsetY: 1.5
                            }
                            Row {
                                anchors.verticalCenter: parent.verticalCenter
                                x: 10
                                spacing: 9
                                ZSymbol {
                                    width: 18
                                    name: row.modelData.icon
                                    size: 13.5
                                    color: row.modelData.selected ? ZervaPaper.accent : ZervaPaper.inkSoft
                                }
                                Text {
                                    textFormat: Text.PlainText
                                    text: row.modelData.title
                                    color: row.modelData.selected ? ZervaPaper.ink : ZervaPaper.inkSoft
                                    font.pixelSize: 13
                                    font.weight: row.modelData.selected ? Font.DemiBold : Font.Normal
                                }
                            }
                            Text {
                                objectName: "badge"
                                textFormat: Text.PlainText
                                visible: row.modelData.badge !== ""
                                anchors.right: parent.right
                                anchors.rightMargin: 10
                                anchors.verticalCenter: parent.verticalCenter
                                text: row.modelData.badge
                                color: row.modelData.selected ? ZervaPaper.accent : ZervaPaper.fade(ZervaPaper.inkSoft, 0.7)
                                font.family: "monospace"
                                font.pixelSize: 10
                                font.weight: Font.Medium
                            }
                            Rectangle {
                                objectName: "liveDot"
                                visible: row.modelData.dot
                                anchors.right: parent.right
                                anchors.rightMargin: 10
                                anchors.verticalCenter: parent.verticalCenter
                                width: 6
                                height: 6
                                radius: 3
                                color: ZervaPaper.statusPositive
                            }
                            ZervaClickArea {
                                text: row.modelData.title
                                arrowKeys: true
                                anchors.fill: parent
                                onClicked: root.shell.select(row.modelData.tab)
                            }
                        }
                    }
                }
            }

            Column {
                x: 12
                width: parent.width - 24
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 12
                spacing: 8
                ZervaHairline { width: parent.width }
                Item {
                    id: settingsRow
                    objectName: "settingsRow"
                    width: parent.width
                    height: 32
                    Row {
                        anchors.verticalCenter: parent.verticalCenter
                        x: 10
                        spacing: 9
                        ZSymbol { width: 18; name: "gearshape"; size: 13.5; color: ZervaPaper.inkSoft }
                        Text { textFormat: Text.PlainText; text: "设置"; color: ZervaPaper.ink; font.pixelSize: 13; font.weight: Font.Medium }
                    }
                    Row {
                        anchors.right: parent.right
                        anchors.rightMargin: 10
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 6
                        Rectangle {
                            objectName: "settingsDot"
                            visible: root.shell.settingsDot
                            anchors.verticalCenter: parent.verticalCenter
                            width: 6.5
                            height: 6.5
                            radius: 3.25
                            color: ZervaPaper.statusWarning
                        }
                        ZSymbol { name: "chevron.right"; size: 10; color: ZervaPaper.fade(ZervaPaper.inkSoft, 0.6) }
                    }
                    ZervaClickArea {
                        text: "设置"
                        arrowKeys: true
                        anchors.fill: parent
                        onClicked: root.shell.showSettingsSheet = true
                    }
                }
            }
        }

        Rectangle {
            objectName: "sidebarDivider"
            x: sidebar.width
            width: ZervaStyle.hairlineWidth
            height: parent.height
            // Opaque: the hairline as it comes out over the paper.
            color: Qt.tint(ZervaPaper.paper, ZervaStyle.hairline(ZervaPaper.dark))
        }

        Item {
            id: detail
            objectName: "detail"
            x: sidebar.width + ZervaStyle.hairlineWidth
            width: parent.width - x
            height: parent.height
            ZervaPaperBackground { anchors.fill: parent }
            Item {
                id: page
                objectName: "page-" + root.shell.pageIdentity
                anchors.fill: parent
                property string identity: root.shell.pageIdentity
                onIdentityChanged: fadeIn.restart()
                NumberAnimation { id: fadeIn; target: page; property: "opacity"; from: 0; to: 1; duration: 180 }
                PageStack {
                    anchors.fill: parent
                    vm: root.vm
                    page: root.shell.page
                    dark: root.dark
                }
            }
        }
    }

    ShellSheet {
        objectName: "permissionsGuideSheet"
        shown: root.vm.showPermissionsGuide
        dark: root.dark
        sheetWidth: 620; sheetHeight: 580
        onCloseRequested: root.vm.showPermissionsGuide = false
        Repeater {
            model: root.vm.showPermissionsGuide ? 1 : 0
            delegate: PermissionsGuideSheet {
                anchors.fill: parent; vm: root.vm; dark: root.dark
                onCloseRequested: root.vm.showPermissionsGuide = false
            }
        }
    }
    ShellSheet {
        objectName: "setupWizardSheet"
        shown: root.vm.showSetupWizard
        dark: root.dark
        sheetWidth: 720; sheetHeight: 600
        onCloseRequested: root.vm.showSetupWizard = false
        Repeater {
            model: root.vm.showSetupWizard ? 1 : 0
            delegate: SetupWizardSheet {
                anchors.fill: parent; vm: root.vm; dark: root.dark
                onCloseRequested: root.vm.showSetupWizard = false
            }
        }
    }
    ShellSheet {
        objectName: "addLocalAgentSheet"
        shown: root.vm.showAddLocalAgentSheet
        dark: root.dark
        sheetWidth: 600; sheetHeight: 560
        onCloseRequested: root.vm.showAddLocalAgentSheet = false
        Repeater {
            model: root.vm.showAddLocalAgentSheet ? 1 : 0
            delegate: AddAgentSheet {
                anchors.fill: parent; vm: root.vm; dark: root.dark
                onCloseRequested: root.vm.showAddLocalAgentSheet = false
            }
        }
    }
    ShellSheet {
        objectName: "mcpManagerSheet"
        shown: root.vm.showMCPManagerSheet
        dark: root.dark
        sheetWidth: 650; sheetHeight: 590
        onCloseRequested: root.vm.showMCPManagerSheet = false
        Repeater {
            model: root.vm.showMCPManagerSheet ? 1 : 0
            delegate: MCPManagerSheet {
                anchors.fill: parent; vm: root.vm; dark: root.dark
                onCloseRequested: root.vm.showMCPManagerSheet = false
            }
        }
    }
    ShellSheet {
        objectName: "logsSheet"
        shown: root.vm.showLogsSheet
        dark: root.dark
        sheetWidth: 760; sheetHeight: 520
        onCloseRequested: root.vm.showLogsSheet = false
        Repeater {
            model: root.vm.showLogsSheet ? 1 : 0
            delegate: LogsSheet {
                anchors.fill: parent; vm: root.vm; dark: root.dark
                onCloseRequested: root.vm.showLogsSheet = false
            }
        }
    }
    ShellSheet {
        objectName: "accountSheet"
        shown: root.shell.showAccountSheet
        dark: root.dark
        sheetWidth: root.shell.cardSignedIn ? 780 : 500; sheetHeight: root.shell.cardSignedIn ? 600 : 620
        onCloseRequested: root.shell.showAccountSheet = false
        Repeater {
            model: root.shell.showAccountSheet ? 1 : 0
            delegate: AccountSheet {
                anchors.fill: parent; vm: root.vm; dark: root.dark; shell: root.shell
                onCloseRequested: root.shell.showAccountSheet = false
            }
        }
    }
    ShellSheet {
        objectName: "settingsSheet"
        shown: root.shell.showSettingsSheet
        dark: root.dark
        onCloseRequested: root.shell.showSettingsSheet = false
        Repeater {
            model: root.shell.showSettingsSheet ? 1 : 0
            delegate: // One sheet presenter per presentation: the repeater makes a fresh view for each.
            Repeater {
                model: root.shell.settingsSheet !== null ? [root.shell.settingsSheet] : []
                delegate: SettingsSheet {
                    required property var modelData
                    width: 460
                    height: 500
                    sheet: modelData
                    appearance: root.appearance
                    dark: root.dark
                }
            }
        }
    }
}
