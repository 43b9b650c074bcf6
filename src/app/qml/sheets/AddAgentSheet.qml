pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// 添加 Agent: enable a manifest template, add a user-defined agent, or import a manifest. The sheet's
// state lives in a presenter made afresh each time the sheet is shown.
Item {
    id: root
    required property var vm
    property bool dark: false
    signal closeRequested()

    ZervaPaperBackground { anchors.fill: parent }
    // A fresh presenter for every presentation: the item is made when the sheet shows, dropped when it hides.
    Repeater {
        model: root.visible ? 1 : 0
        delegate: Item {
            objectName: "sheetContent"
            width: root.width
            height: root.height
            AddAgentSheetPresenter {
                id: presenter
                objectName: "addAgentPresenter"
                vm: root.vm
                onCloseRequested: root.closeRequested()
            }
            Column {
                id: top
                x: 22
                y: 22
                width: parent.width - 44
                spacing: 14
                SheetHeader {
                    width: parent.width
                    title: "添加 Agent"
                    subtitle: "从常用模板一键启用，或接入自定义命令行与适配清单"
                    onCloseRequested: root.closeRequested()
                }
                ZervaSegmentedPill {
                    objectName: "addAgentTabs"
                    width: parent.width
                    items: presenter.tabs
                    selection: presenter.tab
                    onSelected: value => presenter.tab = value
                }
            }
            Item {
                id: content
                x: 22
                anchors.top: top.bottom
                anchors.topMargin: 14
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 22
                width: parent.width - 44
                AddAgentTemplates {
                    objectName: "templatesTab"
                    anchors.fill: parent
                    visible: presenter.tab === "开放模板"
                    sheet: presenter
                }
                AddAgentCustomForm {
                    objectName: "customTab"
                    anchors.fill: parent
                    visible: presenter.tab === "自定义命令 / ACP"
                    sheet: presenter
                    onCloseRequested: root.closeRequested()
                }
                AddAgentImport {
                    objectName: "importTab"
                    anchors.fill: parent
                    visible: presenter.tab === "导入 JSON 清单"
                    sheet: presenter
                    onCloseRequested: root.closeRequested()
                }
            }
        }
    }
}
