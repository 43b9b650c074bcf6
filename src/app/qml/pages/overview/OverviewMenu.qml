pragma ComponentBehavior: Bound

import QtQuick
import Zerva

// The page menu and the port popover, over the page below the menu button; a click outside or Esc closes
// them.
ZervaModalScope {
    id: root
    required property var page
    // The menu button's right edge: the page column's (see OverviewPage).
    readonly property real columnWidth: Math.min(width, 860) - 68
    readonly property real anchorRight: Math.max(0, (width - columnWidth) / 2) + columnWidth
    visible: page.menuOpen || page.showPortEditor
    active: visible
    arrowKeys: page.menuOpen
    onEscaped: {
        root.page.menuOpen = false;
        if (root.page.showPortEditor)
            root.page.cancelPort();
    }

    MouseArea {
        anchors.fill: parent
        onClicked: {
            root.page.menuOpen = false;
            if (root.page.showPortEditor)
                root.page.cancelPort();
        }
    }

    SurfaceCard {
        objectName: "pageMenu"
        visible: root.page.menuOpen
        x: root.anchorRight - width
        y: 76
        width: 230
        padding: 6
        elevated: true
        OverviewMenuItem { objectName: "menuToggleServer"; width: parent.width; title: root.page.toggleTitle; onClicked: root.page.toggleServer() }
        OverviewMenuItem { objectName: "menuPort"; width: parent.width; title: root.page.portMenuTitle; onClicked: root.page.openPortEditor() }
        OverviewMenuItem { objectName: "menuNetwork"; width: parent.width; title: root.page.networkDetailsTitle; onClicked: root.page.toggleNetworkDetails() }
        Item {
            width: parent.width
            height: 9
            ZervaHairline { anchors.centerIn: parent; width: parent.width - 12 }
        }
        OverviewMenuItem { objectName: "menuRescan"; width: parent.width; title: "重新扫描本机 Agents"; onClicked: root.page.rescan() }
        OverviewMenuItem { objectName: "menuLogs"; width: parent.width; title: "运行日志…"; onClicked: root.page.openLogs() }
    }

    SurfaceCard {
        objectName: "portPopover"
        visible: root.page.showPortEditor
        x: root.anchorRight - width
        y: 76
        width: 202
        padding: 16
        elevated: true
        Column {
            width: parent.width
            spacing: 12
            Text {
                textFormat: Text.PlainText
                text: "监听端口"
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(13.5)
                font.weight: Font.DemiBold
                color: ZervaPaper.ink
            }
            ZervaTextField {
                objectName: "overviewPortField"
                width: 170
                placeholder: "18787"
                monospaced: true
                text: root.page.portInput
                onEdited: value => root.page.portInput = value
            }
            Item {
                width: parent.width
                height: cancel.height
                ZervaSecondaryButton { id: cancel; objectName: "portCancel"; title: "取消"; onClicked: root.page.cancelPort() }
                ZervaPrimaryButton { objectName: "portApply"; anchors.right: parent.right; title: "应用"; onClicked: root.page.applyPort() }
            }
        }
    }
}
