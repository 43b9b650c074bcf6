pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Templates as T
import Zerva

// The room composer: the @-target strip ("@全员" or chosen members) and the message field with send.
Column {
    id: root
    required property SpacesPagePresenter presenter
    spacing: 8

    Flickable {
        width: root.width
        height: chips.implicitHeight
        contentWidth: chips.implicitWidth
        flickableDirection: Flickable.HorizontalFlick
        clip: true
        Row {
            id: chips
            spacing: 6
            SpaceTargetChip {
                objectName: "chipAll"
                title: "@全员"
                selected: root.presenter.allTargets
                onClicked: root.presenter.chooseAllTargets()
            }
            Repeater {
                model: root.presenter.members
                delegate: SpaceTargetChip {
                    id: chip
                    required property var modelData
                    objectName: "chipMember"
                    title: chip.modelData.chipTitle
                    selected: chip.modelData.targeted
                    onClicked: root.presenter.toggleTarget(chip.modelData.id)
                }
            }
        }
    }
    Item {
        width: root.width
        height: 44
        ZShadow {
            anchors.fill: parent
            anchors.margins: -margin
            radius: height / 2
            color: ZervaPaper.dark ? Qt.rgba(0, 0, 0, 0.2) : ZervaPaper.fade(ZervaPaper.ink, 0.05)
            blur: 6
            offsetY: 2
        }
        Rectangle {
            anchors.fill: parent
            radius: height / 2
            color: ZervaPaper.fade(ZervaPaper.surface, ZervaPaper.dark ? 0.9 : 0.97)
        }
        ZGradientFill {
            anchors.fill: parent
            radius: height / 2
            lineWidth: 0.7
            startColor: ZervaPaper.cardRimStart
            endColor: ZervaPaper.cardRimEnd
        }
        T.TextField {
            id: input
            // A template field has no size of its own: that of its text, as a plain text input has.
            implicitWidth: contentWidth + leftPadding + rightPadding
            implicitHeight: contentHeight + topPadding + bottomPadding
            objectName: "composerInput"
            anchors.left: parent.left
            anchors.leftMargin: 18
            anchors.right: send.left
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            clip: true
            text: root.presenter.composerText
            color: ZervaPaper.ink
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(13)
            selectByMouse: true
            background: null
            Accessible.name: "消息"
            onTextEdited: root.presenter.composerText = text
            Keys.onReturnPressed: root.presenter.sendCurrent()
            Keys.onEnterPressed: root.presenter.sendCurrent()
        }
        Text {
            textFormat: Text.PlainText
            anchors.fill: input
            verticalAlignment: Text.AlignVCenter
            visible: input.text.length === 0
            text: "发消息给空间成员…"
            color: ZervaPaper.fade(ZervaPaper.inkSoft, 0.8)
            font: input.font
        }
        Rectangle {
            id: send
            objectName: "sendButton"
            readonly property bool enabled_: root.presenter.canSend
            anchors.right: parent.right
            anchors.rightMargin: 7
            anchors.verticalCenter: parent.verticalCenter
            width: 30
            height: 30
            radius: 15
            color: enabled_ ? ZervaPaper.accent : (ZervaPaper.dark ? Qt.rgba(1, 1, 1, 0.08) : ZervaPaper.fade(ZervaPaper.ink, 0.05))
            ZSymbol {
                anchors.centerIn: parent
                name: "arrow.up"
                size: 14
                font.weight: Font.DemiBold
                color: send.enabled_ ? (ZervaPaper.dark ? ZervaPaper.paper : "white") : ZervaPaper.inkSoft
            }
            ZervaClickArea {
                text: "发送"
                anchors.fill: parent
                enabled: send.enabled_
                onClicked: root.presenter.sendCurrent()
            }
        }
    }
}
