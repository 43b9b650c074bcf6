pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// The environment section of a sheet's form: a heading with an add button, then one KEY / VALUE row per
// entry of `rows` (a KeyedRowModel of {id, key, value}, so a row being typed into keeps its delegate) with a
// remove button.
Column {
    id: root
    property string heading
    property string addTitle
    property var rows: null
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
            ZervaClickArea {
                text: root.addTitle
                anchors.fill: parent
                onClicked: root.addRequested()
            }
        }
    }
    Repeater {
        model: root.rows
        delegate: Row {
            id: envRow
            required property var row
            objectName: "envRow"
            spacing: 8
            ZervaTextField {
                objectName: "envKey"
                width: 170
                placeholder: "KEY"
                monospaced: true
                text: envRow.row.key
                onEdited: text => root.keyEdited(envRow.row.id, text)
            }
            ZervaTextField {
                objectName: "envValue"
                width: root.width - 170 - 8 - 8 - 20
                placeholder: "VALUE"
                monospaced: true
                text: envRow.row.value
                onEdited: text => root.valueEdited(envRow.row.id, text)
            }
            ZSymbol {
                objectName: "envRemove"
                width: 20
                height: 30
                name: "minus.circle"
                size: 14
                color: ZervaPaper.statusDanger
                ZervaClickArea {
                    text: "删除"
                    anchors.fill: parent
                    onClicked: root.removeRequested(envRow.row.id)
                }
            }
        }
    }
}
