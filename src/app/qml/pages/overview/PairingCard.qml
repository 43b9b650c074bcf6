pragma ComponentBehavior: Bound

import QtQuick
import Zerva

// The QR code for the phone, how phones find this machine, LAN trust, the token row, the copy-link button
// and the folding connection diagnosis.
Column {
    id: root
    required property var pairing
    required property var page
    readonly property color quietFill: ZervaPaper.dark ? Qt.rgba(1, 1, 1, 0.08) : ZervaPaper.fade(ZervaPaper.ink, 0.05)
    spacing: 16

    Row {
        width: parent.width
        spacing: 26

        Column {
            id: qrColumn
            spacing: 7
            Rectangle {
                objectName: "pairingQR"
                visible: root.pairing.qrSource !== ""
                width: 168
                height: 168
                radius: 14
                color: "white"
                border.width: 0.7
                border.color: Qt.rgba(0, 0, 0, 0.06)
                Image {
                    anchors.fill: parent
                    anchors.margins: 10
                    source: root.pairing.qrSource
                    smooth: false
                    fillMode: Image.PreserveAspectFit
                }
            }
            Text {
                textFormat: Text.PlainText
                anchors.horizontalCenter: parent.horizontalCenter
                text: "使用 PYLON 扫码连接"
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(10.5)
                color: ZervaPaper.inkSoft
            }
        }

        Column {
            width: parent.width - qrColumn.width - 26
            anchors.verticalCenter: parent.verticalCenter
            spacing: 14

            Item {
                width: parent.width
                height: titles.implicitHeight
                Column {
                    id: titles
                    spacing: 3
                    Text {
                        textFormat: Text.PlainText
                        text: "手机连接"
                        font.family: ZervaStyle.fontFamily
                        font.pointSize: ZervaStyle.pt(16)
                        font.weight: Font.DemiBold
                        color: ZervaPaper.ink
                    }
                    Row {
                        spacing: 6
                        Text {
                            objectName: "discoveryText"
                            textFormat: Text.PlainText
                            text: root.pairing.discoveryText
                            font.family: ZervaStyle.fontFamily
                            font.pointSize: ZervaStyle.pt(12.5)
                            color: ZervaPaper.inkSoft
                        }
                        Text {
                            objectName: "relayMark"
                            textFormat: Text.PlainText
                            visible: root.pairing.relayOnline
                            text: "· 加密中继在线"
                            font.family: ZervaStyle.fontFamily
                            font.pointSize: ZervaStyle.pt(12)
                            font.weight: Font.Medium
                            color: ZervaPaper.statusPositive
                        }
                    }
                }
                Row {
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 6
                    Text {
                        textFormat: Text.PlainText
                        anchors.verticalCenter: parent.verticalCenter
                        text: "局域网免密"
                        font.family: ZervaStyle.fontFamily
                        font.pointSize: ZervaStyle.pt(11.5)
                        color: ZervaPaper.ink
                    }
                    ToggleSwitch {
                        objectName: "lanTrustSwitch"
                        text: "局域网免密"
                        anchors.verticalCenter: parent.verticalCenter
                        isOn: root.pairing.lanTrust
                        onSwitched: value => root.pairing.setLanTrust(value)
                    }
                }
            }

            Rectangle {
                objectName: "tokenRow"
                width: parent.width
                height: tokenLine.implicitHeight + 17
                radius: 10
                color: root.quietFill
                Row {
                    id: tokenLine
                    x: 12
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - 24
                    spacing: 10
                    Text {
                        id: tokenLabel
                        textFormat: Text.PlainText
                        anchors.verticalCenter: parent.verticalCenter
                        text: "连接密钥"
                        font.family: ZervaStyle.fontFamily
                        font.pointSize: ZervaStyle.pt(11)
                        font.weight: Font.Medium
                        color: ZervaPaper.inkSoft
                    }
                    Text {
                        objectName: "tokenText"
                        textFormat: Text.PlainText
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - tokenLabel.width - tokenButtons.width - 20
                        elide: Text.ElideMiddle
                        maximumLineCount: 1
                        text: root.pairing.tokenText
                        font.family: ZervaStyle.monoFamily
                        font.pointSize: ZervaStyle.pt(12)
                        color: root.pairing.lanTrust ? ZervaPaper.inkSoft : ZervaPaper.ink
                    }
                    Row {
                        id: tokenButtons
                        anchors.verticalCenter: parent.verticalCenter
                        visible: root.pairing.showTokenButtons
                        spacing: 10
                        Text {
                            objectName: "copyTokenButton"
                            textFormat: Text.PlainText
                            text: root.pairing.copyTokenTitle
                            font.family: ZervaStyle.fontFamily
                            font.pointSize: ZervaStyle.pt(11)
                            font.weight: Font.Medium
                            color: ZervaPaper.accent
                            ZervaClickArea { text: root.pairing.copyTokenTitle; anchors.fill: parent; onClicked: root.pairing.copyToken() }
                        }
                        Text {
                            objectName: "resetTokenButton"
                            textFormat: Text.PlainText
                            text: "重置"
                            font.family: ZervaStyle.fontFamily
                            font.pointSize: ZervaStyle.pt(11)
                            color: ZervaPaper.inkSoft
                            ZervaClickArea { text: "重置"; anchors.fill: parent; onClicked: root.pairing.rotateToken() }
                        }
                    }
                }
            }

            Row {
                spacing: 12
                ZervaPrimaryButton {
                    objectName: "copyLinkButton"
                    title: root.pairing.copyLinkTitle
                    symbol: root.pairing.copyLinkIcon
                    onClicked: root.pairing.copyLink()
                }
                Item {
                    objectName: "diagnosisButton"
                    anchors.verticalCenter: parent.verticalCenter
                    implicitWidth: diagnosisRow.implicitWidth
                    implicitHeight: diagnosisRow.implicitHeight
                    Row {
                    id: diagnosisRow
                    spacing: 4
                    Text {
                        textFormat: Text.PlainText
                        anchors.verticalCenter: parent.verticalCenter
                        text: "连接诊断"
                        font.family: ZervaStyle.fontFamily
                        font.pointSize: ZervaStyle.pt(11)
                        font.weight: Font.Medium
                        color: ZervaPaper.inkSoft
                    }
                    ZSymbol {
                        anchors.verticalCenter: parent.verticalCenter
                        name: root.page.showNetworkDetails ? "chevron.up" : "chevron.down"
                        size: 9.5
                        font.weight: Font.DemiBold
                        color: ZervaPaper.inkSoft
                    }
                    }
                    ZervaClickArea {
                        text: "连接诊断"
                        anchors.fill: parent
                        onClicked: root.page.toggleNetworkDetails()
                    }
                }
            }
        }
    }

    ZervaHairline { width: parent.width; visible: root.page.showNetworkDetails }

    Column {
        objectName: "networkDetails"
        visible: root.page.showNetworkDetails
        width: parent.width
        spacing: 10
        Item {
            width: parent.width
            height: statusLine.implicitHeight
            Row {
                id: statusLine
                spacing: 10
                Rectangle {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 6
                    height: 6
                    radius: 3
                    color: root.pairing.bonjourPublished ? ZervaPaper.statusPositive : ZervaPaper.statusWarning
                }
                Text {
                    objectName: "bonjourText"
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.pairing.bonjourText
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(11)
                    color: ZervaPaper.ink
                }
                Text {
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: "·"
                    color: ZervaPaper.fade(ZervaPaper.inkSoft, 0.5)
                }
                Text {
                    objectName: "reachabilityText"
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.pairing.reachabilityText
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(11)
                    color: ZervaPaper.inkSoft
                }
            }
            Row {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 12
                Text {
                    objectName: "refreshTraversalButton"
                    textFormat: Text.PlainText
                    text: "刷新穿透"
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(11)
                    font.weight: Font.Medium
                    color: ZervaPaper.accent
                    ZervaClickArea { text: "刷新穿透"; anchors.fill: parent; onClicked: root.pairing.refreshTraversal() }
                }
                Text {
                    objectName: "refreshInterfacesButton"
                    textFormat: Text.PlainText
                    text: "刷新网卡"
                    font.family: ZervaStyle.fontFamily
                    font.pointSize: ZervaStyle.pt(11)
                    color: ZervaPaper.inkSoft
                    ZervaClickArea { text: "刷新网卡"; anchors.fill: parent; onClicked: root.pairing.refreshInterfaces() }
                }
            }
        }
        Flow {
            objectName: "interfaceChips"
            visible: root.pairing.interfaceChips.length > 0
            width: parent.width
            spacing: 6
            Text {
                textFormat: Text.PlainText
                text: "网卡地址"
                font.family: ZervaStyle.fontFamily
                font.pointSize: ZervaStyle.pt(10.5)
                color: ZervaPaper.inkSoft
            }
            Repeater {
                model: root.pairing.interfaceChips
                delegate: Rectangle {
                    required property string modelData
                    width: chip.implicitWidth + 16
                    height: chip.implicitHeight + 6
                    radius: height / 2
                    color: root.quietFill
                    Text {
                        id: chip
                        textFormat: Text.PlainText
                        anchors.centerIn: parent
                        text: parent.modelData
                        font.family: ZervaStyle.monoFamily
                        font.pointSize: ZervaStyle.pt(11)
                        color: ZervaPaper.ink
                    }
                }
            }
        }
    }
}
