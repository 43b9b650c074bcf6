import QtQuick
import QtQuick.Templates as T
import Zerva

// What makes a drawn item a control: laid over it (anchors.fill: parent), it takes focus by Tab (a click
// leaves the focus where it was), runs `clicked` on a click, Space, Enter or Return, knows hover and
// pressed, and tells a screen reader its role and name (`text`). Up and Down (`arrowKeys`) walk to the
// previous or next control, as in a list or a menu.
T.AbstractButton {
    id: control
    property real ringRadius: 6
    property bool arrowKeys: false
    focusPolicy: Qt.TabFocus // qmllint disable
    hoverEnabled: true
    Accessible.role: Accessible.Button
    Accessible.name: text
    // A screen reader presses it as a click does.
    Accessible.onPressAction: clicked()
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    Keys.onUpPressed: (event) => event.accepted = arrowKeys && step(false)
    Keys.onDownPressed: (event) => event.accepted = arrowKeys && step(true)

    // Reached by the keyboard inside a scrolled list: the list scrolls it into view.
    onVisualFocusChanged: if (visualFocus) reveal()

    function reveal() {
        for (let view = parent; view !== null; view = view.parent) {
            if (view.contentItem === undefined || view.contentY === undefined || view.flickableDirection === undefined)
                continue;
            const top = control.mapToItem(view.contentItem, 0, 0).y;
            if (top < view.contentY)
                view.contentY = top;
            else if (top + control.height > view.contentY + view.height)
                view.contentY = top + control.height - view.height;
            return;
        }
    }
    function step(forward: bool): bool {
        const next = nextItemInFocusChain(forward);
        if (next === null || next === control)
            return false;
        next.forceActiveFocus(Qt.TabFocusReason); // qmllint disable
        return true;
    }
    ZervaFocusRing { control: control; cornerRadius: control.ringRadius }
}
