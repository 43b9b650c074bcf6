import QtQuick
import Zerva

// The selected agent's cards in one scrolling column, at most 740 points wide and kept at the left.
Flickable {
    id: root
    required property var presenter
    required property var vm
    required property var menuHost
    property bool dark: false

    contentWidth: width
    contentHeight: column.implicitHeight + 52
    boundsBehavior: Flickable.StopAtBounds
    clip: true

    Column {
        id: column
        objectName: "inspectorColumn"
        x: 26
        y: 26
        width: Math.min(root.width - 52, 740)
        spacing: 15

        AgentHeaderRow {
            width: parent.width
            header: root.presenter.header
        }
        // A card of its own (its frame is inside); one with nothing to say takes no room.
        OnboardingCard {
            id: onboarding
            visible: root.presenter.showOnboarding && onboarding.shown
            width: parent.width
            vm: root.vm
            agentID: root.presenter.selectedID
            dark: root.dark
        }
        SurfaceCard {
            objectName: "behaviourCard"
            width: parent.width
            padding: 18
            AgentBehaviourCard {
                width: parent.width
                model: root.presenter.behaviour
                menuHost: root.menuHost
            }
        }
        AgentSettingsCard {
            width: parent.width
            settings: root.presenter.settings
            menuHost: root.menuHost
        }
        AgentTargetsCard {
            width: parent.width
            targets: root.presenter.targets
        }
        AgentDriverCard {
            width: parent.width
            driver: root.presenter.driver
            menuHost: root.menuHost
        }
        SurfaceCard {
            objectName: "connectivityCard"
            width: parent.width
            padding: 15
            AgentConnectivityCard {
                width: parent.width
                connectivity: root.presenter.connectivity
            }
        }
    }
}
