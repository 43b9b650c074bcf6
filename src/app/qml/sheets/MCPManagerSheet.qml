pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// MCP 工具: mounted outside tool servers, the server form, and the built-in server's exposure. The sheet's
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
            MCPManagerSheetPresenter {
                id: presenter
                objectName: "mcpPresenter"
                vm: root.vm
            }
            Column {
                id: top
                x: 22
                y: 22
                width: parent.width - 44
                spacing: 14
                SheetHeader {
                    width: parent.width
                    title: "MCP 工具"
                    subtitle: "挂载开源工具服务，或向外部 IDE 开放 PYLON 入口"
                    onCloseRequested: root.closeRequested()
                }
                ZervaSegmentedPill {
                    objectName: "mcpTabs"
                    width: parent.width
                    items: presenter.tabs
                    selection: presenter.tab
                    onSelected: value => presenter.tab = value
                }
                MCPFeedbackBanner {
                    objectName: "mcpBanner"
                    width: parent.width
                    visible: presenter.syncFeedback !== ""
                    text: presenter.syncFeedback
                    isError: presenter.syncIsError
                }
            }
            Item {
                x: 22
                anchors.top: top.bottom
                anchors.topMargin: 14
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 22
                width: parent.width - 44
                MCPMountedTab {
                    objectName: "mountedTab"
                    anchors.fill: parent
                    visible: presenter.tab === "已挂载"
                    sheet: presenter
                }
                MCPServerForm {
                    objectName: "addServerTab"
                    anchors.fill: parent
                    visible: presenter.tab === "添加服务"
                    sheet: presenter
                    onCloseRequested: root.closeRequested()
                }
                MCPExposeTab {
                    objectName: "exposeTab"
                    anchors.fill: parent
                    visible: presenter.tab === "对外入口"
                    sheet: presenter
                }
            }
        }
    }
}
