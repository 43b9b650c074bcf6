// The controls as items: what a click does and what each state shows.
#include "app/support/AppTest.hpp"
#include "app/support/QmlScene.hpp"

#include <QTest>

namespace zerva {
namespace {

using Controls = test::AppTest;
using test::QmlScene;

// Checks the app's controls by loading a small QML snippet per test, acting on it as a user or
// caller would, and reading properties back. Each test builds its own scene, looks items up by
// objectName, and then clicks, types or writes a property from outside. Where a control reports a
// change through a signal, as the search bar and the segmented pill do, the snippet's handler
// writes the value back, so the test covers the round trip through the caller. Looked-up items are
// mostly asserted non-null first, because an ASSERT ends the test before a null pointer is used.
// No state passes from one test to the next.
TEST_F(Controls, ADisabledButtonIsDimmedAndRunsNothingUntilEnabled) {
    QmlScene scene(R"qml(Item {
        property int clicks: 0
        ZervaPrimaryButton { objectName: "primary"; title: "开始"; isDisabled: true; onClicked: parent.clicks++ }
        ZervaSecondaryButton { objectName: "secondary"; y: 60; title: "复制"; onClicked: parent.clicks += 10 }
    })qml");
    QQuickItem* primary = scene.item("primary");
    ASSERT_NE(primary, nullptr);
    EXPECT_DOUBLE_EQ(primary->opacity(), 0.45);
    scene.click(primary);
    EXPECT_EQ(scene.root()->property("clicks").toInt(), 0);
    primary->setProperty("isDisabled", false);
    EXPECT_DOUBLE_EQ(primary->opacity(), 1.0);
    scene.click(primary);
    scene.click(scene.item("secondary"));
    // The two buttons add different amounts, so the sum tells which handlers ran: 1 from the
    // enabled primary plus 10 from the secondary. Had the earlier click on the disabled button
    // counted, this would be 12.
    EXPECT_EQ(scene.root()->property("clicks").toInt(), 11);
}

TEST_F(Controls, HeadersShowOptionalTextsOnlyWhenNotEmpty) {
    QmlScene scene(R"qml(Column {
        width: 400
        ZervaPageHeader { objectName: "empty"; width: 400; title: "概览"; subtitle: "" }
        ZervaPageHeader { objectName: "status"; width: 400; title: "概览"; subtitle: "运行中"; statusColor: "green" }
        ZervaPageHeader { objectName: "plain"; width: 400; title: "概览"; subtitle: "说明" }
        ZervaSectionHeader { objectName: "section"; width: 400; title: "设备" }
    })qml");
    // The lookup is limited to one header because the page headers share the same part names. A
    // part that does not exist counts as not shown, so a header may either hide an empty text or
    // not create it at all.
    auto shown = [&](const char* header, const char* part) {
        QQuickItem* item = scene.item(scene.item(header), part);
        return item != nullptr && item->isVisible();
    };
    EXPECT_FALSE(shown("empty", "pageStatus"));
    EXPECT_FALSE(shown("empty", "pageSubtitle"));
    // A subtitle appears in one of two places: with a statusColor it is the status, without one it
    // is the plain subtitle. The checks on both parts make sure it is not drawn twice.
    EXPECT_TRUE(shown("status", "pageStatus"));
    EXPECT_FALSE(shown("status", "pageSubtitle"));
    EXPECT_FALSE(shown("plain", "pageStatus"));
    EXPECT_TRUE(shown("plain", "pageSubtitle"));
    EXPECT_FALSE(shown("section", "sectionDetail"));
}

TEST_F(Controls, SearchBarClearButtonFollowsTheCallersText) {
    QmlScene scene(R"qml(ZervaSearchBar {
        objectName: "bar"; width: 240; placeholder: "搜索"; text: ""
        onEdited: value => text = value
    })qml");
    QQuickItem* clear = scene.item("searchClear");
    QQuickItem* input = scene.item("searchInput");
    ASSERT_NE(clear, nullptr);
    ASSERT_NE(input, nullptr);
    EXPECT_FALSE(clear->isVisible());
    // The key event is sent to the window, which passes it to the item with active focus, so the
    // input must have focus before the key is sent.
    input->forceActiveFocus();
    QTest::keyClick(&scene.window(), Qt::Key_A);
    EXPECT_EQ(scene.root()->property("text").toString(), "a");
    EXPECT_TRUE(clear->isVisible());
    // Clearing takes the same way as typing: the caller's text becomes empty, and the button hides
    // again because it follows that text.
    scene.click(clear);
    EXPECT_EQ(scene.root()->property("text").toString(), "");
    EXPECT_FALSE(clear->isVisible());
}

// The fields are as tall as their text's line and their padding, as the plain text inputs they replace were.
TEST_F(Controls, FieldsAreAsTallAsTheirLine) {
    QmlScene scene(R"qml(Column {
        TextInput { objectName: "plain"; font.family: ZervaStyle.fontFamily; font.pointSize: ZervaStyle.pt(12.5) }
        ZervaTextField { objectName: "field"; width: 200; placeholder: "邮箱" }
        ZervaSearchBar { objectName: "search"; width: 200; placeholder: "搜索" }
    })qml");
    // A bare TextInput in the same family and size is the measure, so the expected height follows
    // whatever font the machine supplies. A line of 16, for example, asks for a field of 29.
    const qreal line = scene.item("plain")->implicitHeight();
    // Without a real line height the comparisons below would say little, so a missing or collapsed
    // font stops the test here.
    ASSERT_GT(line, 10);
    EXPECT_DOUBLE_EQ(scene.item("field")->implicitHeight(), line + 13);
    // The search bar may be taller than its text needs, so only a lower bound holds for it.
    EXPECT_GE(scene.item("search")->implicitHeight(), line + 13);
}

// A popover asked to open at the corner keeps its card's shadow inside its own area, off what lies beside it.
TEST_F(Controls, APopoversShadowStaysInsideItsArea) {
    QmlScene scene(R"qml(Item {
        SpacePopover { objectName: "popover"; x: 50; y: 40; width: 300; height: 200; open: true; cardX: -20; cardY: -20
            Text { text: "x"; textFormat: Text.PlainText } }
    })qml");
    QQuickItem* card = scene.item("popoverCard");
    ASSERT_NE(card, nullptr);
    QQuickItem* shadow = nullptr;
    // The shadow is recognised by having a blur property, not by a name. If several children of
    // the card had one, the last would be taken.
    for (QQuickItem* child : card->childItems())
        if (child->metaObject()->indexOfProperty("blur") >= 0) shadow = child;
    ASSERT_NE(shadow, nullptr);
    // Mapped into the popover's own coordinates, where 0 is its left and top edge, so its position
    // of 50, 40 in the scene plays no part.
    const QRectF drawn = shadow->mapRectToItem(scene.item("popover"), QRectF(0, 0, shadow->width(), shadow->height()));
    EXPECT_GT(shadow->property("margin").toReal(), 8) << "the case the old clamp of 8 missed";
    EXPECT_GE(drawn.left(), 0);
    EXPECT_GE(drawn.top(), 0);
}

// Walking a long list by the arrows scrolls the row the keyboard is on into view.
TEST_F(Controls, TheArrowsScrollALongListToTheirRow) {
    QmlScene scene(R"qml(Flickable {
        objectName: "list"; width: 200; height: 100; contentHeight: rows.height
        Column {
            id: rows
            width: 200
            Repeater {
                model: 20
                delegate: Item {
                    required property int index
                    objectName: "row" + index
                    width: 200; height: 30
                    ZervaClickArea { anchors.fill: parent; text: "行 " + parent.index; arrowKeys: true }
                }
            }
        }
    })qml");
    QQuickItem* list = scene.root();
    list->forceActiveFocus();
    ASSERT_TRUE(scene.tabTo(scene.item("row0")));
    // Nine presses lead from row 0 to row 9, which spans 270 to 300 in the content while the list
    // shows only 100 at a time. Without scrolling it would lie well below the view.
    for (int i = 0; i < 9; ++i)
        scene.press(Qt::Key_Down);
    ASSERT_TRUE(scene.tabTo(scene.item("row9"), 0));
    // Measured against the list and not the column, so scrolling is included: the result is 270
    // minus contentY. The two bounds below therefore accept a contentY from 200 to 270.
    const qreal top = scene.item("row9")->mapToItem(list, QPointF(0, 0)).y();
    EXPECT_GE(top, 0);
    EXPECT_LE(top + 30, list->height()) << "row 9 is in view";
    EXPECT_GT(list->property("contentY").toReal(), 0);
}

TEST_F(Controls, SecureFieldKeepsItsTextWhenUnmasked) {
    QmlScene scene(R"qml(ZervaTextField { width: 200; text: "s3cret"; isSecure: true })qml");
    QQuickItem* input = scene.item("fieldInput");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->property("echoMode").toInt(), 2) << "TextInput.Password";
    // The password mode must change only what is displayed. The real text comes back below once
    // the mask is off, which shows that it was kept.
    EXPECT_NE(input->property("displayText").toString(), "s3cret");
    scene.root()->setProperty("isSecure", false);
    // 0 is TextInput.Normal.
    EXPECT_EQ(input->property("echoMode").toInt(), 0);
    EXPECT_EQ(input->property("displayText").toString(), "s3cret");
}

TEST_F(Controls, SegmentedPillMovesItsThumbOnClickAndDrawsNoneWithoutAMatch) {
    QmlScene scene(R"qml(ZervaSegmentedPill {
        items: [{ value: "a", label: "一" }, { value: "b", label: "二" }, { value: "c", label: "三" }]
        selection: "a"
        onSelected: value => selection = value
    })qml");
    QQuickItem* thumb = scene.item("pillThumb");
    QQuickItem* first = scene.item("segment0");
    QQuickItem* second = scene.item("segment1");
    ASSERT_NE(thumb, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(thumb->isVisible());
    // Every segment has a label of the same name, so the search starts from the segment. The
    // weight is the second sign of the selection, beside the thumb.
    auto weight = [&](QQuickItem* segment) {
        return scene.item(segment, "segmentLabel")->property("font").value<QFont>().weight();
    };
    EXPECT_EQ(weight(first), QFont::DemiBold);
    EXPECT_EQ(weight(second), QFont::Medium);

    scene.click(second);
    EXPECT_EQ(scene.root()->property("selection").toString(), "b");
    EXPECT_EQ(weight(first), QFont::Medium);
    EXPECT_EQ(weight(second), QFont::DemiBold);
    // Retried until it holds, since the thumb may still be moving after the click. The segment's
    // origin is converted to the pill's coordinates for the comparison.
    QTRY_COMPARE(thumb->x(), scene.root()->mapFromItem(second, QPointF(0, 0)).x());

    // A selection that matches no item is allowed: the thumb disappears and no segment keeps the
    // heavier weight, instead of the last match staying marked.
    scene.root()->setProperty("selection", "none of them");
    EXPECT_FALSE(thumb->isVisible());
    EXPECT_EQ(weight(first), QFont::Medium);
}

TEST_F(Controls, AnEmptyPillIsItsPaddingAlone) {
    QmlScene scene(R"qml(ZervaSegmentedPill { items: []; selection: "x" })qml");
    EXPECT_EQ(scene.root()->implicitWidth(), 6);
    EXPECT_EQ(scene.root()->implicitHeight(), 6);
}

TEST_F(Controls, EmblemIsTheCentredSquare) {
    QmlScene scene(R"qml(ZervaEmblemMark { width: 40; height: 20 })qml");
    QQuickItem* image = scene.item("emblemImage");
    ASSERT_NE(image, nullptr);
    // The side is the shorter edge, 20, and the spare width is split evenly: (40 - 20) / 2 = 10 on
    // the left and nothing above.
    EXPECT_EQ(QRectF(image->x(), image->y(), image->width(), image->height()), QRectF(10, 0, 20, 20));
    EXPECT_DOUBLE_EQ(image->property("radius").toDouble(), 4.5);
    EXPECT_EQ(image->property("status").toInt(), 2) << "the app's mark stands in for a missing logo";
}

} // namespace
} // namespace zerva
