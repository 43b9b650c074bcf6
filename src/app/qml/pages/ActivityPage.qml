pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Zerva

// 活动与守护: the running agent turns with their stops, the power guard and safety strips, the rooms phones
// started and the shared workspaces, with a console sheet for one folder. Everything shown comes from the
// view model through the activity presenters; the page keeps only its search text, the chosen agent per
// folder and the inspected folder.
Item {
    id: root
    required property var vm
    property bool dark: false

    property string searchQuery: ""
    property var selectedAgentByWorkspace: ({})
    property string inspectingWorkspacePath: ""
    readonly property bool inspecting: root.inspectingWorkspacePath !== ""
    onInspectingWorkspacePathChanged: {
        // Each opening shows the folder afresh: its root, no preview, a new git state.
        if (root.inspectingWorkspacePath === "")
            return;
        consolePanel.rootPath = root.inspectingWorkspacePath;
        consolePanel.appear();
    }

    readonly property var header: ZervaActivity.liveRuns(root.vm.liveActiveRuns ?? [], root.vm.allSpaceLiveAgents ?? {}, ZervaActivity.now)
    readonly property var rooms: ZervaActivity.rooms(root.vm.spaceRooms ?? [], root.vm.allSpaceLiveAgents ?? {}, root.vm.config ?? {})
    readonly property var workspaces: ZervaActivity.workspaces(root.vm.workspaceMatrix ?? [], root.searchQuery, root.selectedAgentByWorkspace, root.vm.config ?? {}, ZervaActivity.home)

    // Each time the page comes on screen: the matrix first, then the rooms (both do nothing in the
    // demonstration state).
    Component.onCompleted: {
        if (typeof root.vm.refreshWorkspaceMatrix === "function")
            root.vm.refreshWorkspaceMatrix();
        if (typeof root.vm.reloadSpaces === "function")
            root.vm.reloadSpaces();
    }
    Flickable {
        id: scroller
        objectName: "activityScroll"
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: column.implicitHeight + 56
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: column
            width: Math.min(860, scroller.width - 68)
            x: (scroller.width - width) / 2
            y: 28
            spacing: 22

            ZervaPageHeader {
                objectName: "activityHeader"
                Layout.fillWidth: true
                title: "活动与守护"
                statusColor: ZervaPaper.fade(ZervaPaper[root.header.statusRole], root.header.statusOpacity)
                subtitle: root.header.subtitle
                ZervaSecondaryButton {
                    objectName: "openLogs"
                    title: "运行日志"
                    symbol: "doc.text"
                    onClicked: root.vm.showLogsSheet = true
                }
                ZervaPrimaryButton {
                    objectName: "activityEmergencyStop"
                    visible: root.header.showsStop
                    title: "紧急停止"
                    symbol: "stop.circle.fill"
                    tint: ZervaPaper.statusDanger
                    onClicked: root.vm.emergencyStopAll()
                }
            }
            ActivityPowerStrip {
                Layout.fillWidth: true
                vm: root.vm
            }
            ActivitySafetyStrip {
                Layout.fillWidth: true
                vm: root.vm
            }
            ActivityLiveRuns {
                Layout.fillWidth: true
                vm: root.vm
                header: root.header
            }
            ActivityRooms {
                objectName: "roomsSection"
                Layout.fillWidth: true
                visible: root.rooms.visible
                vm: root.vm
                section: root.rooms
            }
            ActivityWorkspaces {
                Layout.fillWidth: true
                vm: root.vm
                section: root.workspaces
                searchQuery: root.searchQuery
                onSearchEdited: text => root.searchQuery = text
                onAgentChosen: (path, agentID) => {
                    const chosen = Object.assign({}, root.selectedAgentByWorkspace);
                    chosen[path] = agentID;
                    root.selectedAgentByWorkspace = chosen;
                }
                onInspect: path => root.inspectingWorkspacePath = path
            }
        }
    }

    // The inspect sheet: the console for one folder above a row with "关闭".
    ZervaModalScope {
        objectName: "inspectSheet"
        anchors.fill: parent
        visible: root.inspecting
        active: root.inspecting
        onEscaped: root.inspectingWorkspacePath = ""
        Rectangle { anchors.fill: parent; color: Qt.rgba(0, 0, 0, 0.28) }
        MouseArea {
            anchors.fill: parent
            onClicked: root.inspectingWorkspacePath = ""
        }
        Rectangle {
            anchors.centerIn: parent
            width: 540
            height: 560
            radius: 14
            clip: true
            color: ZervaPaper.paper
            MouseArea { anchors.fill: parent }
            ColumnLayout {
                anchors.fill: parent
                spacing: 0
                WorkspaceConsolePanel {
                    id: consolePanel
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    appearsOnCompletion: false
                }
                ZervaHairline { Layout.fillWidth: true }
                RowLayout {
                    Layout.fillWidth: true
                    Layout.margins: 12
                    Item { Layout.fillWidth: true }
                    ZervaSecondaryButton {
                        objectName: "closeInspect"
                        title: "关闭"
                        onClicked: root.inspectingWorkspacePath = ""
                    }
                }
            }
        }
    }
}
