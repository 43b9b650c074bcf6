import QtQuick
import Zerva

// One card of the agents page drawn on its own for the screenshot set: `card` names it ("header",
// "behaviour", "settings", "targets", "driver" or "connectivity"), `agentID` the agent it shows. The
// driver card is drawn open.
Item {
    id: root
    required property var vm
    required property string card
    required property string agentID
    property bool dark: false

    AgentsPagePresenter { id: presenter; vm: root.vm; pinnedAgentID: root.agentID }
    readonly property var driver: presenter.driver
    readonly property var settings: presenter.settings
    readonly property var targets: presenter.targets
    Component.onCompleted: {
        ZervaPaper.dark = root.dark;
        if (root.card === "driver" && !root.driver.expanded)
            root.driver.toggleExpanded();
    }

    ZervaPaperBackground { anchors.fill: parent }
    Item {
        x: 24
        y: 24
        width: parent.width - 48
        AgentHeaderRow {
            visible: root.card === "header"
            width: parent.width
            header: presenter.header
        }
        SurfaceCard {
            visible: root.card === "behaviour"
            width: parent.width
            padding: 18
            AgentBehaviourCard { width: parent.width; model: presenter.behaviour; menuHost: menuHost }
        }
        AgentSettingsCard {
            visible: root.card === "settings" && root.settings.hasRows
            width: parent.width
            settings: presenter.settings
            menuHost: menuHost
        }
        AgentTargetsCard {
            visible: root.card === "targets" && root.targets.visible
            width: parent.width
            targets: presenter.targets
        }
        AgentDriverCard {
            visible: root.card === "driver"
            width: parent.width
            driver: presenter.driver
            menuHost: menuHost
        }
        SurfaceCard {
            visible: root.card === "connectivity"
            width: parent.width
            padding: 15
            AgentConnectivityCard { width: parent.width; connectivity: presenter.connectivity }
        }
    }
    AgentsMenuHost { id: menuHost; anchors.fill: parent }
}
