pragma ComponentBehavior: Bound

import QtQuick
import Zerva

// "系统权限": each permission row with its state, why it is needed, the finding and its actions; the
// one-click request, re-check and done. Refreshes with a probe when shown, then re-reads every 2.5 s.
Item {
    id: root
    objectName: "permissionsGuide"
    required property var vm
    property bool dark: false
    signal closeRequested()

    implicitWidth: 620
    implicitHeight: 580

    PermissionsGuidePresenter { id: presenter; vm: root.vm }
    // The palette follows the scheme the shell hands in (the same one the appearance store gives).
    onDarkChanged: ZervaPaper.dark = root.dark
    readonly property var guide: presenter.guide
    // The shell may make the sheet before it is shown: what matters is being seen.
    function follow() {
        if (root.visible)
            root.guide.appear();
        else
            root.guide.disappear();
    }
    onVisibleChanged: follow()
    Component.onCompleted: {
        ZervaPaper.dark = root.dark;
        follow();
    }
    Component.onDestruction: root.guide.disappear()

    ZervaPaperBackground { anchors.fill: parent }

    Item {
        id: header
        width: parent.width
        height: 64
        Column {
            x: 20
            anchors.verticalCenter: parent.verticalCenter
            spacing: 3
            Text {
                textFormat: Text.PlainText
                text: "系统权限"
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(17)
                font.weight: Font.DemiBold
                color: ZervaPaper.ink
            }
            Text {
                objectName: "signingSummary"
                textFormat: Text.PlainText
                text: root.guide.signingSummary
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(11)
                color: ZervaPaper.inkSoft
            }
        }
        Row {
            anchors.right: parent.right
            anchors.rightMargin: 20
            anchors.verticalCenter: parent.verticalCenter
            spacing: 12
            ZervaPrimaryButton {
                objectName: "requestAllButton"
                anchors.verticalCenter: parent.verticalCenter
                visible: root.guide.showOneClick
                title: "一键获取"
                onClicked: root.guide.requestAll()
            }
            StatusPill {
                objectName: "guidePill"
                anchors.verticalCenter: parent.verticalCenter
                text: root.guide.pillText
                color: ZervaPaper[root.guide.pillRole]
            }
        }
    }
    ZervaHairline { id: topLine; anchors.top: header.bottom; width: parent.width }

    Flickable {
        id: body
        anchors.top: topLine.bottom
        anchors.bottom: bottomLine.top
        width: parent.width
        contentHeight: rows.implicitHeight + 40
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: rows
            x: 20
            y: 20
            width: body.width - 40
            spacing: 12

            Rectangle {
                objectName: "reasonBanner"
                visible: root.guide.reason !== ""
                width: parent.width
                height: reasonText.implicitHeight + 24
                radius: 12
                color: ZervaPaper.fade(ZervaPaper.statusWarning, 0.1)
                ZSymbol {
                    x: 12
                    y: 14
                    name: "exclamationmark.triangle.fill"
                    size: 12
                    color: ZervaPaper.statusWarning
                }
                Text {
                    id: reasonText
                    textFormat: Text.PlainText
                    x: 36
                    y: 12
                    width: parent.width - 48
                    wrapMode: Text.Wrap
                    text: root.guide.reason
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(12.5)
                    color: ZervaPaper.ink
                }
            }

            Repeater {
                model: root.guide.rows
                delegate: SurfaceCard {
                    id: card
                    required property var modelData
                    objectName: "permissionRow_" + modelData.kind
                    width: rows.width
                    padding: 14
                    Column {
                        width: parent.width
                        spacing: 8
                        Item {
                            width: parent.width
                            height: pill.implicitHeight
                            Row {
                                anchors.verticalCenter: parent.verticalCenter
                                spacing: 8
                                Text {
                                    textFormat: Text.PlainText
                                    text: card.modelData.title
                                    font.family: ZervaStyle.fontFamily
                                    font.pointSize: ZervaStyle.pt(13)
                                    font.weight: Font.DemiBold
                                    color: ZervaPaper.ink
                                }
                                Text {
                                    textFormat: Text.PlainText
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: card.modelData.requiredText
                                    font.family: ZervaStyle.fontFamily
                                    font.pointSize: ZervaStyle.pt(10.5)
                                    font.weight: Font.Medium
                                    color: ZervaPaper[card.modelData.requiredRole]
                                }
                            }
                            StatusPill {
                                id: pill
                                objectName: "rowPill"
                                anchors.right: parent.right
                                text: card.modelData.stateText
                                color: ZervaPaper[card.modelData.stateRole]
                            }
                        }
                        Text {
                            textFormat: Text.PlainText
                            width: parent.width
                            wrapMode: Text.Wrap
                            text: card.modelData.whyNeeded
                            font.family: ZervaStyle.fontFamily
                            font.pointSize: ZervaStyle.pt(11)
                            color: ZervaPaper.inkSoft
                        }
                        Text {
                            objectName: "rowNote"
                            textFormat: Text.PlainText
                            visible: card.modelData.detailNote !== ""
                            width: parent.width
                            wrapMode: Text.Wrap
                            text: card.modelData.detailNote
                            font.family: ZervaStyle.fontFamily
                            font.pointSize: ZervaStyle.pt(10.5)
                            font.weight: Font.Medium
                            color: ZervaPaper[card.modelData.noteRole]
                        }
                        Row {
                            visible: card.modelData.chips.length > 0
                            spacing: 6
                            Repeater {
                                model: card.modelData.chips
                                delegate: Rectangle {
                                    id: chip
                                    required property var modelData
                                    readonly property color tone: modelData.readable ? ZervaPaper.statusPositive : ZervaPaper.statusDanger
                                    width: chipRow.implicitWidth + 16
                                    height: chipRow.implicitHeight + 6
                                    radius: height / 2
                                    color: ZervaPaper.fade(tone, 0.1)
                                    Row {
                                        id: chipRow
                                        anchors.centerIn: parent
                                        spacing: 4
                                        Rectangle {
                                            anchors.verticalCenter: parent.verticalCenter
                                            width: 5.5
                                            height: 5.5
                                            radius: 2.75
                                            color: chip.tone
                                        }
                                        Text {
                                            objectName: "folderChip"
                                            textFormat: Text.PlainText
                                            text: chip.modelData.label
                                            font.family: ZervaStyle.fontFamily
                                            font.pointSize: ZervaStyle.pt(10.5)
                                            font.weight: Font.Medium
                                            color: chip.modelData.readable ? ZervaPaper.ink : ZervaPaper.statusDanger
                                        }
                                    }
                                }
                            }
                        }
                        Row {
                            visible: card.modelData.buttons.length > 0
                            topPadding: 2
                            spacing: 8
                            Repeater {
                                model: card.modelData.buttons
                                delegate: Item {
                                    id: action
                                    required property var modelData
                                    width: primary.visible ? primary.implicitWidth : secondary.implicitWidth
                                    height: primary.visible ? primary.implicitHeight : secondary.implicitHeight
                                    ZervaPrimaryButton {
                                        id: primary
                                        visible: action.modelData.primary
                                        title: action.modelData.title
                                        onClicked: root.guide.act(card.modelData.kind, action.modelData.action)
                                    }
                                    ZervaSecondaryButton {
                                        id: secondary
                                        visible: !action.modelData.primary
                                        title: action.modelData.title
                                        onClicked: root.guide.act(card.modelData.kind, action.modelData.action)
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    ZervaHairline { id: bottomLine; anchors.bottom: footer.top; width: parent.width }
    Item {
        id: footer
        anchors.bottom: parent.bottom
        width: parent.width
        height: 58
        Row {
            id: toggleRow
            objectName: "dontAutoPromptToggle"
            x: 20
            anchors.verticalCenter: parent.verticalCenter
            spacing: 6
            Rectangle {
                anchors.verticalCenter: parent.verticalCenter
                width: 14
                height: 14
                radius: 3.5
                color: root.guide.dontAutoPrompt ? ZervaPaper.accent : "transparent"
                border.width: root.guide.dontAutoPrompt ? 0 : 1
                border.color: ZervaPaper.fade(ZervaPaper.inkSoft, 0.6)
                ZSymbol {
                    anchors.centerIn: parent
                    visible: root.guide.dontAutoPrompt
                    name: "checkmark"
                    size: 9
                    color: "white"
                }
            }
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: "启动时不自动弹出"
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(11)
                color: ZervaPaper.ink
            }
        }
        ZervaClickArea {
            text: "启动时不自动弹出"
            x: toggleRow.x
            y: toggleRow.y
            width: toggleRow.width
            height: toggleRow.height
            onClicked: root.guide.dontAutoPrompt = !root.guide.dontAutoPrompt
        }
        Row {
            anchors.right: parent.right
            anchors.rightMargin: 20
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            ZervaSecondaryButton { objectName: "recheckButton"; title: "重新检测"; onClicked: root.guide.recheck() }
            ZervaPrimaryButton {
                objectName: "doneButton"
                title: "完成"
                onClicked: {
                    root.guide.done();
                    root.closeRequested();
                }
            }
        }
    }
}
