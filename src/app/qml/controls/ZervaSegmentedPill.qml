import QtQuick
import QtQuick.Templates as T
import Zerva

// A compact segmented selector. `items` is a list of {value, label}; the caller owns `selection` and
// writes it from `selected`. One thumb slides to the selected segment, with the snappy spring when the
// pill's own click moved it. Each segment is a radio button: Tab reaches the selected one, Left and Right
// choose its neighbours.
Item {
    id: root
    property var items: []
    property var selection
    signal selected(var value)

    readonly property int selectedIndex: {
        for (let i = 0; i < items.length; ++i)
            if (items[i].value === selection)
                return i;
        return -1;
    }
    // The segments at their labels' widths, padding included; a wider pill shares the rest evenly.
    readonly property real naturalWidth: {
        let total = 6 + Math.max(0, repeater.count - 1) * 2;
        for (let i = 0; i < repeater.count; ++i) {
            const segment = repeater.itemAt(i);
            if (segment)
                total += segment.naturalWidth;
        }
        return total;
    }
    readonly property real extraPerSegment: repeater.count > 0 ? Math.max(0, (width - naturalWidth) / repeater.count) : 0

    // Chooses the segment `delta` away from `from` and takes the keyboard there.
    function step(from: int, delta: int) {
        const to = from + delta;
        if (to < 0 || to >= repeater.count)
            return;
        thumb.slideFromHere();
        selected(items[to].value);
        repeater.itemAt(to).forceActiveFocus(Qt.TabFocusReason); // qmllint disable
    }

    implicitWidth: naturalWidth
    implicitHeight: row.implicitHeight + 6

    Rectangle {
        objectName: "pillTrack"
        anchors.fill: parent
        radius: height / 2
        color: ZervaStyle.pillTrackFill(ZervaPaper.dark)
    }
    Item {
        id: thumb
        objectName: "pillThumb"
        // Through the count, so the thumb finds its segment once the repeater made it.
        readonly property Item target: root.selectedIndex >= 0 && root.selectedIndex < repeater.count ? repeater.itemAt(root.selectedIndex) : null
        readonly property var shadow: ZervaStyle.pillThumbShadow(ZervaPaper.dark)
        readonly property real targetX: target ? row.x + target.x : 0
        readonly property real targetWidth: target ? target.width : 0
        // A click slides the thumb from where it was: the frame runs from (fromX, fromWidth) to the
        // target along the snappy curve while `progress` goes from 0 to 1.
        property real fromX: 0
        property real fromWidth: 0
        property real progress: 1
        readonly property real eased: ZervaMotion.snappy(progress)

        function slideFromHere() {
            if (target === null)
                return;
            fromX = x;
            fromWidth = width;
            progress = 0;
            slide.restart();
        }

        visible: target !== null
        x: fromX + (targetX - fromX) * eased
        y: row.y
        width: fromWidth + (targetWidth - fromWidth) * eased
        height: row.height

        NumberAnimation {
            id: slide
            target: thumb
            property: "progress"
            from: 0
            to: 1
            duration: ZervaMotion.snappyDuration
        }

        ZShadow {
            anchors.fill: parent
            anchors.margins: -margin
            radius: height / 2
            color: thumb.shadow.color
            blur: thumb.shadow.blur
            offsetY: thumb.shadow.offsetY
        }
        Rectangle {
            anchors.fill: parent
            radius: height / 2
            color: ZervaStyle.pillThumbFill(ZervaPaper.dark)
        }
        ZGradientFill {
            anchors.fill: parent
            radius: height / 2
            lineWidth: 0.6
            startColor: ZervaPaper.cardRimStart
            endColor: ZervaPaper.cardRimEnd
        }
    }
    Row {
        id: row
        x: 3
        y: 3
        spacing: 2
        Repeater {
            id: repeater
            model: root.items
            // The delegate sees only its own model entry; the pill hands it its state here.
            onItemAdded: (index, item) => {
                item.selected = Qt.binding(() => index === root.selectedIndex);
                item.extraWidth = Qt.binding(() => root.extraPerSegment);
                item.tabStop = Qt.binding(() => index === Math.max(0, root.selectedIndex));
                item.stepped.connect((delta) => root.step(index, delta));
                item.clicked.connect(() => {
                    thumb.slideFromHere();
                    root.selected(root.items[index].value);
                });
            }
            delegate: T.AbstractButton {
                id: segment
                required property var modelData
                required property int index
                property bool selected: false
                property real extraWidth: 0
                property bool tabStop: false
                readonly property var look: ZervaStyle.segmentLook(ZervaPaper.dark, selected)

                objectName: "segment" + index
                readonly property real naturalWidth: label.implicitWidth + 24
                width: naturalWidth + extraWidth
                height: label.implicitHeight + 11
                text: modelData.label
                signal stepped(int delta)
                // Only the selected segment is a Tab stop; the arrows move within the pill.
                focusPolicy: tabStop ? Qt.TabFocus : Qt.NoFocus // qmllint disable
                hoverEnabled: true
                Accessible.role: Accessible.RadioButton
                Accessible.name: text
                Accessible.checkable: true
                Accessible.checked: selected
                Accessible.onPressAction: clicked()
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                Keys.onLeftPressed: stepped(-1)
                Keys.onRightPressed: stepped(1)

                Item {
                    anchors.fill: parent
                    Text {
                        id: label
                        objectName: "segmentLabel"
                        textFormat: Text.PlainText
                        anchors.centerIn: parent
                        text: segment.modelData.label
                        font.family: ZervaStyle.fontFamily
                        font.pointSize: ZervaStyle.pt(12)
                        font.weight: segment.look.semibold ? Font.DemiBold : Font.Medium
                        color: segment.look.color
                    }
                }
                ZervaFocusRing { control: segment; cornerRadius: height / 2 }
            }
        }
    }
}
