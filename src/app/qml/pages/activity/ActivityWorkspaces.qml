pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Zerva

// The shared workspaces: the matrix rows with their agent chips and model picker, search from five
// entries on, rescan and add, and per row the chat, the console and (for hand-added folders) removal.
ColumnLayout {
    id: root
    required property var vm
    required property var section
    required property string searchQuery
    signal searchEdited(string text)
    signal agentChosen(string path, string agentID)
    signal inspect(string path)
    spacing: 10

    RowLayout {
        Layout.fillWidth: true
        spacing: 10
        Text {
            textFormat: Text.PlainText
            text: "共享工作区"
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(15)
            font.weight: Font.DemiBold
            color: ZervaPaper.ink
        }
        Text {
            objectName: "workspaceCount"
            textFormat: Text.PlainText
            text: String(root.section.count)
            font.family: ZervaStyle.monoFamily
            font.pointSize: ZervaStyle.pt(12)
            font.weight: Font.Medium
            color: ZervaPaper.inkSoft
        }
        Item { Layout.fillWidth: true }
        ZervaSearchBar {
            objectName: "workspaceSearch"
            visible: root.section.showsSearch
            Layout.preferredWidth: 180
            placeholder: "筛选目录…"
            text: root.searchQuery
            onEdited: text => root.searchEdited(text)
        }
        ZervaSecondaryButton {
            objectName: "rescan"
            symbol: "arrow.clockwise"
            title: root.vm.isScanning ? "扫描中…" : "刷新"
            isDisabled: root.vm.isScanning
            onClicked: root.vm.rescanLocalAgents(false)
        }
        ZervaPrimaryButton {
            objectName: "addFolder"
            symbol: "plus"
            title: "添加目录"
            onClicked: {
                const folder = ZervaActivity.chooseFolder();
                if (folder !== "")
                    root.vm.addWorkspace(folder);
            }
        }
    }
    SurfaceCard {
        objectName: "workspacesEmpty"
        Layout.fillWidth: true
        visible: root.section.isEmpty
        padding: 20
        RowLayout {
            width: parent.width
            spacing: 12
            ZSymbol { name: "folder"; size: 18; color: ZervaPaper.inkSoft }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 3
                Text {
                    objectName: "emptyTitle"
                    textFormat: Text.PlainText
                    text: root.section.emptyTitle
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(13)
                    font.weight: Font.DemiBold
                    color: ZervaPaper.ink
                }
                Text {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: root.section.emptyDetail
                    wrapMode: Text.Wrap
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(11.5)
                    color: ZervaPaper.inkSoft
                }
            }
        }
    }
    SurfaceCard {
        Layout.fillWidth: true
        visible: !root.section.isEmpty
        padding: 0
        Repeater {
            model: root.section.rows
            delegate: Column {
                id: workspaceRow
                required property var modelData
                width: parent ? parent.width : 0
                RowLayout {
                    objectName: "workspaceRow"
                    x: 16
                    width: parent.width - 32
                    height: Math.max(pathColumn.implicitHeight, 28) + 21
                    spacing: 12
                    ZSymbol {
                        Layout.preferredWidth: 24
                        name: "folder"
                        size: 14
                        color: ZervaPaper.inkSoft
                    }
                    ColumnLayout {
                        id: pathColumn
                        Layout.fillWidth: true
                        Layout.minimumWidth: 60
                        spacing: 2
                        Row {
                            spacing: 6
                            Text {
                                textFormat: Text.PlainText
                                text: workspaceRow.modelData.name
                                maximumLineCount: 1
                                font.family: ZervaStyle.fontFamily
                                font.pointSize: ZervaStyle.pt(13.5)
                                font.weight: Font.DemiBold
                                color: ZervaPaper.ink
                            }
                            Text {
                                textFormat: Text.PlainText
                                visible: workspaceRow.modelData.sessionsText !== ""
                                text: workspaceRow.modelData.sessionsText
                                font.family: ZervaStyle.fontFamily
                                font.pointSize: ZervaStyle.pt(10.5)
                                color: ZervaPaper.inkSoft
                            }
                        }
                        Text {
                            objectName: "shownPath"
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                            text: workspaceRow.modelData.shownPath
                            elide: Text.ElideMiddle
                            maximumLineCount: 1
                            font.family: ZervaStyle.monoFamily
                            font.pointSize: ZervaStyle.pt(11)
                            color: ZervaPaper.inkSoft
                        }
                    }
                    Row {
                        spacing: 4
                        Repeater {
                            model: workspaceRow.modelData.agents
                            delegate: Rectangle {
                                id: chip
                                required property var modelData
                                width: 27
                                height: 27
                                radius: 7
                                opacity: chip.modelData.selected ? 1 : 0.62
                                color: chip.modelData.selected ? (ZervaPaper.dark ? Qt.rgba(1, 1, 1, 0.08) : ZervaPaper.fade(ZervaPaper.accent, 0.1)) : "transparent"
                                border.width: chip.modelData.selected ? 1 : 0
                                border.color: ZervaPaper.fade(ZervaPaper.accent, 0.45)
                                AgentIconView {
                                    anchors.centerIn: parent
                                    kind: chip.modelData.kind
                                    size: 20
                                }
                                ZervaClickArea {
                                    text: chip.modelData.displayName
                                    anchors.fill: parent
                                    onClicked: root.agentChosen(workspaceRow.modelData.path, chip.modelData.agentID)
                                }
                            }
                        }
                    }
                    ActivityMenuPicker {
                        objectName: "modelPicker"
                        visible: workspaceRow.modelData.showsPicker
                        pickerWidth: 148
                        options: workspaceRow.modelData.modelOptions.map(model => ({ "label": model, "value": model }))
                        currentIndex: workspaceRow.modelData.modelIndex
                        onChosen: value => root.vm.setAgentDefaultModel(workspaceRow.modelData.selectedAgentID, value)
                    }
                    ZervaSecondaryButton {
                        objectName: "openChat"
                        visible: workspaceRow.modelData.showsChat
                        symbol: "bubble.left"
                        title: "对话"
                        onClicked: root.vm.openWorkspaceInPlayground(workspaceRow.modelData.path, workspaceRow.modelData.selectedAgentID, workspaceRow.modelData.currentModel)
                    }
                    ZervaSecondaryButton {
                        objectName: "inspectWorkspace"
                        symbol: "doc.text.magnifyingglass"
                        title: "文件 / Diff"
                        onClicked: root.inspect(workspaceRow.modelData.path)
                    }
                    Item {
                        objectName: "removeWorkspace"
                        visible: workspaceRow.modelData.handAdded
                        Layout.preferredWidth: 24
                        Layout.preferredHeight: 24
                        ZSymbol {
                            anchors.centerIn: parent
                            name: "trash"
                            size: 11.5
                            color: ZervaPaper.fade(ZervaPaper.inkSoft, 0.75)
                        }
                        ZervaClickArea {
                            text: "移除"
                            anchors.fill: parent
                            onClicked: root.vm.removeWorkspace(workspaceRow.modelData.path)
                        }
                    }
                }
                ZervaHairline {
                    visible: workspaceRow.modelData.showsSeparator
                    x: 48
                    width: parent.width - 48
                }
            }
        }
    }
}
