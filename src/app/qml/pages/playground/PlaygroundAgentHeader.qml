pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// The header of an assistant reply and of the streaming block: the current session's agent.
Row {
    id: root
    property PlaygroundPagePresenter presenter
    readonly property string kind: presenter ? presenter.headerKind : ""
    spacing: 6

    AgentIconView {
        anchors.verticalCenter: parent.verticalCenter
        visible: root.kind.length > 0
        kind: root.kind
        size: 18
    }
    Text {
        objectName: "agentHeaderName"
        anchors.verticalCenter: parent.verticalCenter
        text: root.presenter ? root.presenter.headerName : ""
        textFormat: Text.PlainText
        color: ZervaPaper.inkSoft
        font.family: ZervaStyle.fontFamily
        font.pointSize: ZervaStyle.pt(11)
        font.weight: Font.DemiBold
    }
}
