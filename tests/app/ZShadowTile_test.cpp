/*
 * Compares shadows, glows and the paper backdrop, as the program draws them, with a plainly
 * painted reference, pixel by pixel. For the shadow alone, shadowTile chooses a small tile and its
 * slices, paintShadow paints both that tile and the whole shadow, and compose lays the slices out
 * with QPainter. The window tests load QML into a scene and grab it, then compare the grab with an
 * image painted by hand or with a layered variant in the same grab. largestDifference judges each
 * comparison by its worst channel, against a tolerance of 2 to 4 steps out of 255 for rounding.
 */
#include "app/qml/ZPaperBackdrop.hpp"
#include "app/qml/ZShadowTile.hpp"
#include "app/support/AppTest.hpp"
#include "app/support/QmlScene.hpp"

#include <QPainter>
#include <QRadialGradient>
#include <cmath>

namespace zerva {
namespace {

using ShadowTile = test::AppTest;

// The largest difference of any channel of any pixel of two images of one size.
int largestDifference(const QImage& a, const QImage& b, QRect within = {}) {
    // A shared format makes the channels comparable. Premultiplied, a fully transparent pixel has
    // 0 in every channel, so a colour nobody can see does not count as a difference.
    const QImage x = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // No rectangle means the whole of the first image; the second must be at least as large, as
    // pixels are read from both at the same place.
    if (within.isNull()) within = x.rect();
    int worst = 0;
    // QRect's bottom() and right() are the last row and column inside it, hence <=: QRect(0, 340,
    // 560, 240) covers rows 340 to 579.
    for (int row = within.top(); row <= within.bottom(); ++row)
        for (int column = within.left(); column <= within.right(); ++column) {
            const QRgb p = x.pixel(column, row);
            const QRgb q = y.pixel(column, row);
            worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                              std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
        }
    return worst;
}

// The tile's slices drawn where they go, in device pixels, as the scene graph draws them.
QImage compose(const ZShadowShape& shape, QSizeF size, qreal ratio) {
    const ZShadowTile tile = shadowTile(shape, size, ratio);
    const QImage source = paintShadow(shape, tile.size, ratio);
    EXPECT_EQ(source.size(), tile.pixels);
    // The whole shadow is painted here only for its size in device pixels, so that the result can
    // be compared with the reference pixel for pixel.
    QImage out(paintShadow(shape, size, ratio).size(), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    for (const ZShadowSlice& slice : tile.slices) {
        // Targets are in logical units and need the ratio, while a slice's source already counts
        // the tile's pixels.
        const QRectF target(slice.target.topLeft() * ratio, slice.target.bottomRight() * ratio);
        painter.drawImage(target, source, QRectF(slice.source));
    }
    return out;
}

TEST_F(ShadowTile, TheNinePatchDrawsWhatTheWholeShadowWould) {
    struct Case {
        const char* what;
        ZShadowShape shape;
        QSizeF size;
        qreal ratio;
    };
    const QColor ink(0, 0, 0, 90);
    // A shape lists colour, corner radius, blur and vertical offset, so the first sheet has radius
    // 14, blur 28 and is shifted down by 10; a negative offset lifts the shadow.
    const Case cases[] = {
        {"a sheet", {ink, 14, 28, 10}, {700, 520}, 1},
        {"a sheet at 2x", {ink, 14, 28, 10}, {700, 520}, 2},
        {"a popover at 1.5x", {ink, 12, 10, 3}, {301, 187}, 1.5},
        {"a row, too short to stretch upright", {ink, 10, 4, 0}, {420, 40}, 1},
        {"a knob, drawn whole", {ink, 9, 3, 1}, {26, 26}, 1},
        {"lifted up", {ink, 8, 12, -6}, {240, 160}, 1},
        {"no blur", {ink, 6, 0, 2}, {120, 80}, 1},
    };
    for (const Case& c : cases) {
        const QImage whole = paintShadow(c.shape, c.size, c.ratio);
        ASSERT_FALSE(whole.isNull()) << c.what;
        EXPECT_LE(largestDifference(whole, compose(c.shape, c.size, c.ratio)), 2) << c.what;
    }
}

TEST_F(ShadowTile, TheTileDoesNotGrowWithTheShadow) {
    const ZShadowShape sheet{QColor(0, 0, 0, 90), 14, 28, 10};
    const ZShadowTile small = shadowTile(sheet, {700, 520}, 1);
    const ZShadowTile large = shadowTile(sheet, {2400, 1600}, 1);
    // With the same shape and ratio only the stretched middle slices differ, so the tile's pixels
    // must not depend on the item's size. The bound below is a quarter of the small sheet's area,
    // 91000 pixels.
    EXPECT_EQ(small.pixels, large.pixels);
    EXPECT_EQ(small.slices.size(), 9u);
    EXPECT_LT(small.pixels.width() * small.pixels.height(), 700 * 520 / 4);
}

// The items as the window draws them: the shadow's slices and the glow's scaled image land where painting
// them whole at full size would put them.
TEST_F(ShadowTile, TheWindowDrawsTheShadowAndTheGlowAsPaintedWhole) {
    test::QmlScene scene(R"(
        Rectangle {
            color: "white"
            ZShadow {
                objectName: "shadow"
                x: 20; y: 20; width: 500; height: 300
                color: Qt.rgba(0, 0, 0, 0.35); radius: 14; blur: 28; offsetY: 10
            }
            ZRadialGlow {
                objectName: "glow"
                x: 0; y: 340; width: 560; height: 240
                color: Qt.rgba(0.9, 0.5, 0.1, 0.6); centerX: 280; centerY: 0; startRadius: 20; endRadius: 230
            }
        })",
                         QSize(560, 580));
    ASSERT_NE(scene.root(), nullptr);
    const QImage drawn = scene.grab().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // This size means one device pixel per logical unit, which the reference relies on by painting
    // at ratio 1.
    ASSERT_EQ(drawn.size(), QSize(560, 580));

    QImage expected(drawn.size(), QImage::Format_ARGB32_Premultiplied);
    expected.fill(Qt::white);
    QPainter painter(&expected);
    painter.drawImage(QPointF(20, 20),
                      paintShadow({QColor::fromRgbF(0, 0, 0, 0.35), 14, 28, 10}, {500, 300}, 1));
    // The glow's centre is relative to its item: centerY 0 is the item's top edge, row 340 of the
    // window. Gradient stops are fractions of the end radius, so full colour lasts until 20 / 230,
    // about 0.087.
    QRadialGradient gradient(QPointF(280, 340), 230);
    const QColor glow = QColor::fromRgbF(0.9, 0.5, 0.1, 0.6);
    QColor clear = glow;
    clear.setAlpha(0);
    gradient.setColorAt(0, glow);
    gradient.setColorAt(20.0 / 230, glow);
    gradient.setColorAt(1, clear);
    painter.fillRect(QRectF(0, 340, 560, 240), gradient);
    // Painting has to be finished before the image is read.
    painter.end();
    // The two areas are compared apart so that a failure names its item; the shadow item ends at
    // row 320, above the glow's first row.
    EXPECT_LE(largestDifference(drawn, expected, QRect(0, 0, 560, 335)), 3) << "the shadow";
    EXPECT_LE(largestDifference(drawn, expected, QRect(0, 340, 560, 240)), 4) << "the glow";
}

// The backdrop is one opaque image that looks like the paper with both glows blended over it as separate items.
TEST_F(ShadowTile, TheBackdropLooksLikeThePaperWithItsGlowsBlendedOver) {
    struct Case {
        const char* what;
        const char* paper;
        const char* ambient;
        const char* corner;
    };
    const Case cases[] = {
        {"light", "#f4f5f7", "#3ddce4ec", "#29e6eaef"},
        {"dark", "#111113", "transparent", "transparent"},
        {"strong glows", "#ffffff", "#b0ff8000", "#a00040ff"},
    };
    for (const Case& c : cases) {
        // Both variants sit in one scene, layered in rows 0 to 369 and the backdrop in rows 370 to
        // 739, so a single grab serves both halves. Each placeholder appears twice and is filled
        // with the same colour in both.
        const QString glows = QStringLiteral(R"(
            Item {
                Rectangle {
                    objectName: "layered"
                    width: 560; height: 370; color: "%1"
                    ZRadialGlow {
                        anchors.fill: parent; color: "%2"
                        centerX: parent.width / 2; centerY: 0; startRadius: 20; endRadius: 680
                    }
                    ZRadialGlow {
                        anchors.fill: parent; color: "%3"
                        centerX: parent.width; centerY: parent.height; startRadius: 10; endRadius: 560
                    }
                }
                ZPaperBackdrop {
                    objectName: "backdrop"
                    y: 370; width: 560; height: 370
                    color: "%1"; ambientGlow: "%2"; cornerGlow: "%3"
                }
            })")
                                  .arg(QLatin1String(c.paper), QLatin1String(c.ambient), QLatin1String(c.corner));
        test::QmlScene scene(glows, QSize(560, 740));
        ASSERT_NE(scene.root(), nullptr) << c.what;
        const QImage drawn = scene.grab();
        ASSERT_EQ(drawn.size(), QSize(560, 740)) << c.what;
        const QImage layered = drawn.copy(0, 0, 560, 370);
        const QImage backdrop = drawn.copy(0, 370, 560, 370);
        EXPECT_LE(largestDifference(layered, backdrop), 3) << c.what;

        auto* item = scene.root()->findChild<ZPaperBackdrop*>("backdrop");
        ASSERT_NE(item, nullptr) << c.what;
        // At ratio 2 the 560 by 370 item must give 1120 by 740 pixels.
        const QImage painted = item->paint(2);
        EXPECT_EQ(painted.size(), QSize(1120, 740)) << c.what;
        EXPECT_FALSE(painted.hasAlphaChannel()) << c.what << ": drawn without blending";
    }
}

} // namespace
} // namespace zerva
