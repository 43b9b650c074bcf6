pragma ComponentBehavior: Bound

import QtQuick
import Zerva

// "添加服务": every configured agent with its setup state and next step, the current setup flow inline,
// and the cloud API card under its own tab. A running flow ends when the sheet goes away; coming back to
// the app while the sheet is up rescans.
Item {
    id: root
    objectName: "setupWizard"
    required property var vm
    property bool dark: false
    signal closeRequested()
    // The presenter by a name a row's own `sheet` property does not hide.
    readonly property var presenter: sheet

    implicitWidth: 720
    implicitHeight: 600

    SetupSheetPresenter {
        id: sheet
        vm: root.vm
        onCloseRequested: root.closeRequested()
    }
    onDarkChanged: ZervaPaper.dark = root.dark
    Component.onCompleted: {
        ZervaPaper.dark = root.dark;
        if (root.visible)
            sheet.sheetShown();
    }
    // While shown, coming back to the app rescans (the presenter listens).
    onVisibleChanged: root.visible ? sheet.sheetShown() : sheet.sheetClosed()
    Component.onDestruction: sheet.sheetClosed()

    ZervaPaperBackground { anchors.fill: parent }

    Column {
        id: header
        x: 20
        y: 14
        width: parent.width - 40
        spacing: 12
        Item {
            width: parent.width
            height: Math.max(titles.implicitHeight, scanButton.implicitHeight)
            Column {
                id: titles
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Text {
                    textFormat: Text.PlainText
                    text: "添加服务"
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(17)
                    font.weight: Font.DemiBold
                    color: ZervaPaper.ink
                }
                Text {
                    objectName: "countLine"
                    textFormat: Text.PlainText
                    text: sheet.countLine
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(11)
                    color: ZervaPaper.inkSoft
                }
            }
            Row {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 12
                ZervaPrimaryButton {
                    objectName: "enableAllButton"
                    visible: sheet.enableAllTitle !== ""
                    title: sheet.enableAllTitle
                    symbol: "bolt.fill"
                    onClicked: sheet.enableAll()
                }
                ZervaSecondaryButton {
                    id: scanButton
                    objectName: "rescanButton"
                    title: sheet.scanTitle
                    symbol: "arrow.clockwise"
                    isDisabled: sheet.scanning
                    onClicked: sheet.rescan()
                }
            }
        }
        ZervaSegmentedPill {
            objectName: "filterPill"
            width: Math.min(implicitWidth, 320)
            items: sheet.tabs
            selection: sheet.filter
            onSelected: value => sheet.filter = value
        }
    }
    ZervaHairline { id: topLine; y: header.y + header.height + 14; width: parent.width }

    Flickable {
        id: body
        anchors.top: topLine.bottom
        anchors.bottom: bottomLine.top
        width: parent.width
        contentHeight: content.implicitHeight + 40
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: content
            x: 20
            y: 20
            width: body.width - 40
            spacing: 12

            Rectangle {
                objectName: "statusBanner"
                visible: sheet.banner !== ""
                width: parent.width
                height: bannerText.implicitHeight + 18
                radius: 10
                color: ZervaPaper.fade(ZervaPaper.surface, ZervaPaper.dark ? 0.85 : 0.94)
                border.width: 0.6
                border.color: ZervaPaper.fade(ZervaPaper.dark ? "white" : ZervaPaper.ink, 0.08)
                Rectangle {
                    x: 12
                    anchors.verticalCenter: parent.verticalCenter
                    width: 6
                    height: 6
                    radius: 3
                    color: ZervaPaper.statusPositive
                }
                Text {
                    id: bannerText
                    objectName: "statusBannerText"
                    textFormat: Text.PlainText
                    x: 26
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - 60
                    wrapMode: Text.Wrap
                    text: sheet.banner
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(11)
                    color: ZervaPaper.ink
                }
                ZSymbol {
                    objectName: "statusBannerClose"
                    anchors.right: parent.right
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    name: "xmark"
                    size: 9
                    color: ZervaPaper.inkSoft
                    ZervaClickArea { text: "关闭"; anchors.fill: parent; anchors.margins: -6; onClicked: sheet.closeBanner() }
                }
            }

            SurfaceCard {
                objectName: "serviceList"
                visible: sheet.filter !== "quickAPI" && sheet.rows.length > 0
                width: parent.width
                padding: 0
                Repeater {
                    model: sheet.rows
                    delegate: Column {
                        id: entry
                        required property var modelData
                        required property int index
                        width: parent ? parent.width : 0
                        SetupServiceRow {
                            objectName: "serviceRow_" + entry.modelData.id
                            x: 16
                            width: parent.width - 32
                            topPadding: 12
                            bottomPadding: 12
                            row: entry.modelData
                            sheet: root.presenter
                        }
                        ZervaHairline {
                            visible: entry.index < sheet.rows.length - 1
                            x: 58
                            width: parent.width - 58
                        }
                    }
                }
            }

            Column {
                objectName: "emptyState"
                visible: sheet.filter !== "quickAPI" && sheet.rows.length === 0
                width: parent.width
                topPadding: 52
                bottomPadding: 52
                spacing: 8
                ZSymbol {
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: "checkmark.circle"
                    size: 26
                    color: ZervaPaper.statusPositive
                }
                Text {
                    textFormat: Text.PlainText
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "所有已检测服务均已就绪"
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(12)
                    color: ZervaPaper.inkSoft
                }
            }

            SurfaceCard {
                objectName: "quickAPICard"
                visible: sheet.filter === "quickAPI"
                width: parent.width
                padding: 18
                QuickAPICard {
                    width: parent.width
                    vm: root.vm
                }
            }
        }
    }

    ZervaHairline { id: bottomLine; anchors.bottom: footer.top; width: parent.width }
    Item {
        id: footer
        anchors.bottom: parent.bottom
        width: parent.width
        height: done.implicitHeight + 26
        Text {
            textFormat: Text.PlainText
            x: 20
            anchors.verticalCenter: parent.verticalCenter
            text: "配置完成后自动同步。"
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(11)
            color: ZervaPaper.inkSoft
        }
        ZervaPrimaryButton {
            id: done
            objectName: "doneButton"
            anchors.right: parent.right
            anchors.rightMargin: 20
            anchors.verticalCenter: parent.verticalCenter
            title: "完成"
            onClicked: root.closeRequested()
        }
    }
}
