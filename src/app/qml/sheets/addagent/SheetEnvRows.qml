pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// The environment section of a sheet's form: a heading with an add button, then one KEY / VALUE row per
// entry of `rows` ({id, key, value}) with a remove button.
Column {
    id: root
    property string heading
    property string addTitle
    property var rows: []
    signal addRequested()
    signal removeRequested(string id)
    signal keyEdited(string id, string key)
    signal valueEdited(string id, string value)
    spacing: 8

    Item {
        width: root.width
        height: addButton.implicitHeight
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: root.heading
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(11)
            font.weight: Font.DemiBold
            color: ZervaPaper.ink
        }
        Text {
            id: addButton
            objectName: "envAdd"
            textFormat: Text.PlainText
            anchors.right: parent.right
            text: root.addTitle
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(11)
            color: ZervaPaper.accent
            MouseArea {
                anchors.fill: parent
                onClicked: root.addRequested()
            }
        }
    }
    Repeater {
        model: root.rows
        delegate: Row {
            id: envRow
            required property var modelData
            objectName: "envRow"
            spacing: 8
            ZervaTextField {
                objectName: "envKey"
                width: 170
                placeholder: "KEY"
                monospaced: true
                text: envRow.modelData.key
                onEdited: text => root.keyEdited(envRow.modelData.id, text)
            }
            ZervaTextField {
                objectName: "envValue"
                width: root.width - 170 - 8 - 8 - 20
                placeholder: "VALUE"
                monospaced: true
                text: envRow.modelData.value
                onEdited: text => root.valueEdited(envRow.modelData.id, text)
            }
            ZSymbol {
                objectName: "envRemove"
                width: 20
                height: 30
                name: "minus.circle"
                size: 14
                color: ZervaPaper.statusDanger
                MouseArea {
                    anchors.fill: parent
                    onClicked: root.removeRequested(envRow.modelData.id)
                }
            }
        }
    }
}
