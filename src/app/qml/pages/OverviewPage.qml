pragma ComponentBehavior: Bound

import QtQuick
import Zerva

// The overview: gateway status with its menu and port editor, what needs attention, the pairing card,
// the local agents and the scheduling guard. Texts and steps live in the presenters.
Item {
    id: root
    objectName: "overviewPage"
    required property var vm
    property bool dark: false

    OverviewPresenters { id: presenters; vm: root.vm }
    // The palette follows the scheme the shell hands in (the same one the appearance store gives).
    onDarkChanged: ZervaPaper.dark = root.dark
    Component.onCompleted: ZervaPaper.dark = root.dark
    readonly property var page: presenters.page

    Flickable {
        id: scroller
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 56
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: column
            x: Math.max(0, (scroller.width - width) / 2)
            y: 28
            width: Math.min(scroller.width, 860) - 68
            spacing: 22

            OverviewHeader { width: parent.width; page: root.page }
            SurfaceCard {
                objectName: "attentionStrip"
                width: parent.width
                visible: root.page.attentionVisible
                padding: 12
                AttentionStrip { width: parent.width; page: root.page }
            }
            SurfaceCard {
                objectName: "pairingCard"
                width: parent.width
                padding: 22
                elevated: true
                PairingCard { width: parent.width; pairing: presenters.pairing; page: root.page }
            }
            ServicesCard { width: parent.width; services: presenters.services }
            SurfaceCard {
                objectName: "safetyCard"
                width: parent.width
                padding: 14
                SafetyCard { width: parent.width; safety: presenters.safety }
            }
        }
    }
    // Above the scrolling content, so the menu and the popover are never clipped by a card.
    OverviewMenu { anchors.fill: parent; page: root.page }
}
