import QtQuick
import QtQuick.Templates as T
import QtQuick.Layouts
import Zerva

// A capsule search entry with a clear button while the caller's `text` is not empty. Edits and the clear
// button report through `edited`; the caller writes `text`.
Item {
    id: root
    property string placeholder
    property string text
    signal edited(string text)

    implicitWidth: 220
    implicitHeight: row.implicitHeight + 13

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: ZervaStyle.searchBarFill(ZervaPaper.dark)
        border.width: 0.65
        border.color: ZervaStyle.faintInk(ZervaPaper.dark, 0.08)
    }
    ZervaFocusRing { control: input; cornerRadius: height / 2 }
    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 11
        anchors.rightMargin: 11
        spacing: 7
        ZSymbol {
            name: "magnifyingglass"
            size: 12
            font.weight: Font.Medium
            color: ZervaPaper.inkSoft
        }
        T.TextField {
            id: input
            // A template field has no size of its own: that of its text, as a plain text input has.
            implicitWidth: contentWidth + leftPadding + rightPadding
            implicitHeight: contentHeight + topPadding + bottomPadding
            objectName: "searchInput"
            Layout.fillWidth: true
            clip: true
            text: root.text
            font.family: ZervaStyle.fontFamily
            font.pointSize: ZervaStyle.pt(12.5)
            color: ZervaPaper.ink
            selectByMouse: true
            background: null
            Accessible.name: root.placeholder
            onTextEdited: root.edited(text)

            Text {
                textFormat: Text.PlainText
                anchors.fill: parent
                visible: input.text.length === 0
                text: root.placeholder
                elide: Text.ElideRight
                font: input.font
                color: ZervaPaper.fade(ZervaPaper.inkSoft, 0.8)
            }
        }
        ZSymbol {
            objectName: "searchClear"
            visible: ZervaStyle.searchClearVisible(root.text)
            name: "xmark.circle.fill"
            size: 12
            color: ZervaPaper.fade(ZervaPaper.inkSoft, 0.75)

            ZervaClickArea {
                text: "清除"
                anchors.fill: parent
                onClicked: root.edited("")
            }
        }
    }
}
