import QtQuick

// What a sheet, menu or popover does with the keyboard while it is up (`active`): it takes the focus from
// where it was and gives it back when it closes, Tab and Shift+Tab walk only its own controls (round from
// the last to the first), Up and Down too where `arrowKeys` says so (a menu), and Esc asks it to close.
FocusScope {
    id: scope
    property bool active: false
    property bool arrowKeys: false
    property Item returnTo: null
    // The last of its controls that held the focus: Tab past the last one (or Shift+Tab past the first)
    // leaves it, and the focus comes back round to the other end.
    property Item lastInside: null
    signal escaped()

    onActiveChanged: {
        if (active) {
            returnTo = Window.activeFocusItem;
            forceActiveFocus(Qt.OtherFocusReason); // qmllint disable
            return;
        }
        const back = returnTo;
        returnTo = null;
        lastInside = null;
        // Hidden first, the scope may already have lost the focus to the window's root.
        const now = Window.activeFocusItem;
        if (back !== null && back.visible && (now === null || now === Window.contentItem || within(now)))
            back.forceActiveFocus(Qt.OtherFocusReason); // qmllint disable
    }
    // A control reached by Tab moves the focus itself, past the scope's keys: the window's focus tells, once
    // the window has settled the change (moving the focus while it moves is undone by it). Qt 6.4's qmllint
    // takes Qt.callLater, a method, for a property.
    Window.onActiveFocusItemChanged: if (active) Qt.callLater(keepFocus) // qmllint disable type
    Keys.onEscapePressed: escaped()
    Keys.onTabPressed: walk(true)
    Keys.onBacktabPressed: walk(false)
    Keys.onDownPressed: (event) => event.accepted = arrowKeys && walk(true)
    Keys.onUpPressed: (event) => event.accepted = arrowKeys && walk(false)

    function within(item: Item): bool {
        for (let at = item; at !== null; at = at.parent)
            if (at === scope)
                return true;
        return false;
    }
    function edge(forward: bool): Item {
        const first = scope.nextItemInFocusChain(true);
        if (first === null || first === scope || !within(first))
            return null;
        if (forward)
            return first;
        // The chain has no end to start from: walk it once to the last of ours (bounded by the window's items).
        let last = first;
        for (let steps = 0; steps < 2000; ++steps) {
            const next = last.nextItemInFocusChain(true);
            if (next === null || next === first || !within(next) || next === scope)
                break;
            last = next;
        }
        return last;
    }
    function keepFocus() {
        const now = Window.activeFocusItem;
        if (now === null)
            return;
        if (within(now)) {
            lastInside = now;
            return;
        }
        // Only a Tab stop outside was reached by the keyboard; another menu over this one takes the focus
        // on purpose.
        if (!now.activeFocusOnTab || lastInside === null)
            return;
        const forward = lastInside === edge(false);
        const next = edge(forward);
        if (next !== null)
            next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason); // qmllint disable
    }
    function walk(forward: bool): bool {
        const from = Window.activeFocusItem;
        let next = from !== null && from !== scope && within(from) ? from.nextItemInFocusChain(forward) : null;
        if (next === null || next === scope || !within(next))
            next = edge(forward);
        if (next === null)
            return false;
        next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason); // qmllint disable
        return true;
    }
}
