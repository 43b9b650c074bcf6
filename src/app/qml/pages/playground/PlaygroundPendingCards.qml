pragma ComponentBehavior: Bound
import QtQuick
import Zerva

// The current session's pending approvals, then its questions, one card each, between the transcript and
// the queue dock; takes no space while there is none.
Item {
    id: root
    required property PlaygroundPagePresenter presenter
    readonly property real columnWidth: Math.min(780, width) - 56

    visible: presenter.hasCards
    implicitHeight: visible ? cards.implicitHeight + 6 : 0
    height: implicitHeight

    Column {
        id: cards
        x: (root.width - root.columnWidth) / 2
        y: 6
        width: root.columnWidth
        spacing: 8

        Repeater {
            model: root.presenter.approvalCards
            delegate: PlaygroundApprovalCard {
                required property var row
                width: cards.width
                card: row
                onApproved: root.presenter.approve(row.id)
                onDenied: root.presenter.deny(row.id)
            }
        }
        Repeater {
            model: root.presenter.questionCards
            delegate: PlaygroundQuestionCard {
                required property var row
                width: cards.width
                card: row
                presenter: root.presenter
            }
        }
    }
}
