import Zerva

// The page's one menu picker popover: show(anchor, options, current, chosen) lists the options
// ({value, label}) below `anchor`, the current one checked, and calls chosen(value) for the one taken.
SpaceMenu {
    id: root
    property var options: []
    property var chosen: null

    function show(anchor, options, current, chosen) {
        const entries = [];
        for (let i = 0; i < options.length; ++i)
            entries.push({ "title": options[i].label, "icon": options[i].value === current ? "checkmark" : "" });
        root.options = options;
        root.chosen = chosen;
        root.items = entries;
        root.cardWidth = Math.max(200, anchor.width);
        const at = anchor.mapToItem(root, 0, anchor.height + 4);
        root.cardX = at.x;
        root.cardY = at.y;
        root.open = true;
    }

    onDismissed: open = false
    onTriggered: (index) => {
        if (root.chosen !== null)
            root.chosen(root.options[index].value);
    }
}
