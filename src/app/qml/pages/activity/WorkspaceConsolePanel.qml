pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Zerva

// The workspace console for one folder: its git changes and its files with a text preview. Reads only;
// the host decides the size.
Rectangle {
    id: root
    property string rootPath
    // Off for a host that shows the panel later and calls appear() then.
    property bool appearsOnCompletion: true
        color: ZervaPaper.fade(ZervaPaper.paper, ZervaPaper.dark ? 0.55 : 0.65)

    // The panel's state; a child of this item, so it goes with it.
    readonly property var panel: ZervaActivity.workspaceConsole(root)
    function appear() {
        root.panel.rootPath = root.rootPath;
        root.panel.closePreview();
        root.panel.appear();
    }
    onRootPathChanged: root.panel.rootPath = root.rootPath
    Component.onCompleted: if (root.appearsOnCompletion) root.appear()

    function roleColor(role) {
        return ZervaPaper[role];
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 14
            Layout.rightMargin: 14
            Layout.topMargin: 11
            Layout.bottomMargin: 11
            spacing: 8
            ZSymbol { name: "folder.badge.gearshape"; size: 13; color: ZervaPaper.accent }
            Text {
                objectName: "consoleRootName"
                textFormat: Text.PlainText
                text: root.panel.rootName
                maximumLineCount: 1
                elide: Text.ElideRight
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(13)
                font.weight: Font.DemiBold
                color: ZervaPaper.ink
            }
            Rectangle {
                objectName: "branchChip"
                visible: root.panel.branch !== ""
                implicitWidth: branchText.implicitWidth + 12
                implicitHeight: branchText.implicitHeight + 4
                radius: height / 2
                color: ZervaPaper.fade(ZervaPaper.accent, 0.11)
                Text {
                    id: branchText
                    textFormat: Text.PlainText
                    anchors.centerIn: parent
                    text: root.panel.branch
                    font.family: ZervaStyle.monoFamily
                    font.pointSize: ZervaStyle.pt(10.5)
                    color: ZervaPaper.accent
                }
            }
            Item { Layout.fillWidth: true }
            ZSymbol {
                objectName: "consoleRefresh"
                name: "arrow.clockwise"
                size: 11.5
                color: ZervaPaper.inkSoft
                ZervaClickArea { text: "刷新"; anchors.fill: parent; onClicked: root.panel.refreshAll() }
            }
        }
        ZervaHairline { Layout.fillWidth: true }
        ZervaSegmentedPill {
            objectName: "consoleTabs"
            Layout.leftMargin: 14
            Layout.rightMargin: 14
            Layout.topMargin: 10
            Layout.bottomMargin: 10
            items: [{ "value": "gitDiff", "label": "Git 变更" }, { "value": "files", "label": "目录文件" }]
            selection: root.panel.activeTab
            onSelected: value => root.panel.activeTab = value
        }
        Flickable {
            objectName: "gitTab"
            visible: root.panel.activeTab === "gitDiff"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentHeight: gitColumn.implicitHeight + 16
            ColumnLayout {
                id: gitColumn
                x: 14
                width: parent.width - 28
                spacing: 10
                Text {
                    textFormat: Text.PlainText
                    visible: root.panel.gitState === "loading"
                    Layout.topMargin: 18
                    text: "…"
                    color: ZervaPaper.inkSoft
                }
                SurfaceCard {
                    objectName: "notRepository"
                    visible: root.panel.gitState === "notRepository"
                    Layout.fillWidth: true
                    padding: 14
                    Text {
                        textFormat: Text.PlainText
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: "当前目录不是 Git 仓库，可切换至「目录文件」浏览源码。"
                        font.family: ZervaStyle.fontFamily
                        font.pointSize: ZervaStyle.pt(11.5)
                        color: ZervaPaper.inkSoft
                    }
                }
                SurfaceCard {
                    objectName: "cleanTree"
                    visible: root.panel.gitState === "clean"
                    Layout.fillWidth: true
                    padding: 14
                    Row {
                        spacing: 8
                        ZSymbol { name: "checkmark.circle.fill"; size: 13; color: ZervaPaper.statusPositive }
                        Text {
                            textFormat: Text.PlainText
                            text: "工作树干净，暂无未提交改动"
                            font.family: ZervaStyle.fontFamily
                            font.pointSize: ZervaStyle.pt(11.5)
                            color: ZervaPaper.inkSoft
                        }
                    }
                }
                SurfaceCard {
                    visible: root.panel.gitState === "changes" && root.panel.diffStat !== ""
                    Layout.fillWidth: true
                    padding: 12
                    Column {
                        width: parent.width
                        spacing: 6
                        Text {
                            textFormat: Text.PlainText
                            text: "变更统计"
                            font.family: ZervaStyle.fontFamily
                            font.pointSize: ZervaStyle.pt(11.5)
                            font.weight: Font.DemiBold
                            color: ZervaPaper.ink
                        }
                        TextEdit {
                            textFormat: TextEdit.PlainText
                            width: parent.width
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.Wrap
                            text: root.panel.diffStat
                            font.family: ZervaStyle.monoFamily
                            font.pointSize: ZervaStyle.pt(11)
                            color: ZervaPaper.inkSoft
                        }
                    }
                }
                SurfaceCard {
                    objectName: "untrackedCard"
                    visible: root.panel.gitState === "changes" && root.panel.untrackedCount > 0
                    Layout.fillWidth: true
                    padding: 12
                    Column {
                        width: parent.width
                        spacing: 4
                        Text {
                            textFormat: Text.PlainText
                            text: root.panel.untrackedHeading
                            font.family: ZervaStyle.fontFamily
                            font.pointSize: ZervaStyle.pt(11.5)
                            font.weight: Font.DemiBold
                            color: ZervaPaper.statusPositive
                        }
                        Repeater {
                            model: root.panel.untrackedShown
                            delegate: Text {
                                id: untrackedLine
                                textFormat: Text.PlainText
                                required property string modelData
                                text: untrackedLine.modelData
                                font.family: ZervaStyle.monoFamily
                                font.pointSize: ZervaStyle.pt(11)
                                color: ZervaPaper.inkSoft
                            }
                        }
                    }
                }
                SurfaceCard {
                    objectName: "diffCard"
                    visible: root.panel.gitState === "changes" && root.panel.diffLines.length > 0
                    Layout.fillWidth: true
                    padding: 12
                    Column {
                        width: parent.width
                        spacing: 4
                        Text {
                            textFormat: Text.PlainText
                            text: "Unified Diff"
                            font.family: ZervaStyle.fontFamily
                            font.pointSize: ZervaStyle.pt(11.5)
                            font.weight: Font.DemiBold
                            color: ZervaPaper.ink
                        }
                        Column {
                            width: parent.width
                            spacing: 1
                            Repeater {
                                model: root.panel.diffLines
                                delegate: TextEdit {
                                    id: diffLine
                                    textFormat: TextEdit.PlainText
                                    required property var modelData
                                    width: parent ? parent.width : 0
                                    readOnly: true
                                    selectByMouse: true
                                    wrapMode: TextEdit.WrapAnywhere
                                    text: diffLine.modelData.text
                                    font.family: ZervaStyle.monoFamily
                                    font.pointSize: ZervaStyle.pt(10.5)
                                    color: root.roleColor(diffLine.modelData.role)
                                }
                            }
                        }
                    }
                }
            }
        }
        ColumnLayout {
            objectName: "filesTab"
            visible: root.panel.activeTab === "files"
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 8
            Item {
                objectName: "goUp"
                visible: root.panel.showsGoUp
                Layout.leftMargin: 14
                implicitWidth: goUpRow.implicitWidth
                implicitHeight: goUpRow.implicitHeight
                Row {
                    id: goUpRow
                    spacing: 5
                    ZSymbol { name: "chevron.left"; size: 12; color: ZervaPaper.accent }
                    Text {
                        textFormat: Text.PlainText
                        text: "返回上级"
                        font.family: ZervaStyle.fontFamily
                        font.pointSize: ZervaStyle.pt(11.5)
                        font.weight: Font.Medium
                        color: ZervaPaper.accent
                    }
                }
                ZervaClickArea {
                    text: "返回上级"
                    anchors.fill: parent
                    onClicked: root.panel.goUp()
                }
            }
            Rectangle {
                objectName: "previewBox"
                visible: root.panel.hasPreview
                Layout.fillWidth: true
                Layout.leftMargin: 14
                Layout.rightMargin: 14
                implicitHeight: previewColumn.implicitHeight + 20
                radius: 10
                color: ZervaPaper.surface
                border.width: 0.6
                border.color: ZervaPaper.fade(ZervaPaper.dark ? "white" : ZervaPaper.ink, 0.08)
                ColumnLayout {
                    id: previewColumn
                    x: 10
                    y: 10
                    width: parent.width - 20
                    spacing: 6
                    RowLayout {
                        Layout.fillWidth: true
                        Text {
                            objectName: "previewTitle"
                            textFormat: Text.PlainText
                            text: root.panel.previewTitle
                            font.family: ZervaStyle.monoFamily
                            font.pointSize: ZervaStyle.pt(12)
                            font.weight: Font.DemiBold
                            color: ZervaPaper.ink
                        }
                        Item { Layout.fillWidth: true }
                        ActivityTextButton {
                            objectName: "closePreview"
                            text: "关闭预览"
                            tint: ZervaPaper.accent
                            onClicked: root.panel.closePreview()
                        }
                    }
                    Flickable {
                        Layout.fillWidth: true
                        Layout.preferredHeight: Math.min(260, previewText.implicitHeight)
                        clip: true
                        contentHeight: previewText.implicitHeight
                        TextEdit {
                            id: previewText
                            objectName: "previewBody"
                            textFormat: TextEdit.PlainText
                            width: parent.width
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.WrapAnywhere
                            text: root.panel.previewBody
                            font.family: ZervaStyle.monoFamily
                            font.pointSize: ZervaStyle.pt(11)
                            color: ZervaPaper.inkSoft
                        }
                    }
                }
            }
            ListView {
                objectName: "fileList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.leftMargin: 14
                Layout.rightMargin: 14
                clip: true
                spacing: 3
                model: root.panel.fileItems
                delegate: Rectangle {
                    id: fileRow
                    required property var modelData
                    width: ListView.view ? ListView.view.width : 0
                    height: 28
                    radius: 8
                    color: ZervaPaper.fade(ZervaPaper.surface, 0.65)
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 10
                        anchors.rightMargin: 10
                        spacing: 8
                        ZSymbol {
                            Layout.preferredWidth: 16
                            name: fileRow.modelData.isDirectory ? "folder.fill" : "doc.text"
                            size: 12
                            color: fileRow.modelData.isDirectory ? ZervaPaper.accent : ZervaPaper.inkSoft
                        }
                        Text {
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                            text: fileRow.modelData.name
                            maximumLineCount: 1
                            elide: Text.ElideRight
                            font.family: ZervaStyle.fontFamily
                            font.pointSize: ZervaStyle.pt(12)
                            color: ZervaPaper.ink
                        }
                        Text {
                            textFormat: Text.PlainText
                            visible: !fileRow.modelData.isDirectory
                            text: fileRow.modelData.sizeText
                            font.family: ZervaStyle.fontFamily
                            font.pointSize: ZervaStyle.pt(10.5)
                            color: ZervaPaper.inkSoft
                        }
                    }
                    ZervaClickArea {
                        text: fileRow.modelData.name
                        arrowKeys: true
                        anchors.fill: parent
                        onClicked: {
                            if (fileRow.modelData.isDirectory)
                                root.panel.enterFolder(fileRow.modelData.path);
                            else
                                root.panel.openPreview(fileRow.modelData.path, fileRow.modelData.name, fileRow.modelData.size);
                        }
                    }
                }
            }
        }
    }
}
