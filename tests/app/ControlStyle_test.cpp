/*
 * Pins the colours, opacities, shadows and geometry that the shared controls use in each scheme.
 * The functions under test take their inputs as arguments, so the tests hold no state and can run
 * in any order. Base colours are looked up with paperColor instead of being written out, so a
 * palette change alone doesn't break these tests, while a change of role or opacity does.
 */
#include "app/presenters/ControlStyle.hpp"
#include "app/presenters/PaperColors.hpp"
#include "app/support/AppTest.hpp"

namespace zerva {
namespace {

using ControlStyle = test::AppTest;
using namespace controls;

constexpr ColorScheme kLight = ColorScheme::light;
constexpr ColorScheme kDark = ColorScheme::dark;

TEST_F(ControlStyle, PrimaryButtonFillAndForeground) {
    const QColor red("#C93B3B");
    struct Row {
        ColorScheme scheme;
        std::optional<QColor> tint;
        QColor fill;
        QColor foreground;
    };
    // Without a tint the fill is the accent, and the text is white in light but paper-coloured in
    // dark. A tint replaces the fill and makes the text white in both schemes.
    const Row rows[] = {
        {kLight, std::nullopt, paperColor(PaperRole::accent, kLight), Qt::white},
        {kDark, std::nullopt, paperColor(PaperRole::accent, kDark), paperColor(PaperRole::paper, kDark)},
        {kLight, red, red, Qt::white},
        {kDark, red, red, Qt::white},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(primaryButtonFill(row.scheme, row.tint), row.fill);
        EXPECT_EQ(primaryButtonForeground(row.scheme, row.tint.has_value()), row.foreground);
    }
}

TEST_F(ControlStyle, DisabledDimsAndOptionalTextsShowOnlyWhenNotEmpty) {
    EXPECT_DOUBLE_EQ(buttonOpacity(true), 0.45);
    EXPECT_DOUBLE_EQ(buttonOpacity(false), 1.0);
    EXPECT_FALSE(showsText(std::nullopt));
    // A null string and an empty one both count as no text, while a single space counts as text.
    EXPECT_FALSE(showsText(QString()));
    EXPECT_FALSE(showsText(QStringLiteral("")));
    EXPECT_TRUE(showsText(QStringLiteral(" ")));
    EXPECT_FALSE(searchClearVisible(""));
    EXPECT_TRUE(searchClearVisible("a"));
}

TEST_F(ControlStyle, CardShadowOnlyWhenElevated) {
    EXPECT_EQ(cardShadow(kLight, false), (Shadow{Qt::transparent, 0, 0}));
    const Shadow light = cardShadow(kLight, true);
    EXPECT_EQ(light.color.rgb(), paperColor(PaperRole::ink, kLight).rgb());
    EXPECT_NEAR(light.color.alphaF(), 0.05, 0.005);
    EXPECT_EQ(light.blur, 12);
    EXPECT_EQ(light.offsetY, 4);
    const Shadow dark = cardShadow(kDark, true);
    EXPECT_EQ(dark.color.rgb(), QColor(Qt::black).rgb());
    EXPECT_NEAR(dark.color.alphaF(), 0.24, 0.005);
}

TEST_F(ControlStyle, TranslucentFillsPerScheme) {
    struct Row {
        const char* what;
        QColor color;
        QRgb rgb;
        double alpha;
    };
    // Hairlines, text fields and pill tracks are a thin veil of ink in light and of white in dark;
    // the other fills are the scheme's own surface colour.
    const QRgb white = QColor(Qt::white).rgb();
    const QRgb ink = paperColor(PaperRole::ink, kLight).rgb();
    const Row rows[] = {
        {"secondary light", secondaryButtonFill(kLight), paperColor(PaperRole::surface, kLight).rgb(), 0.9},
        {"secondary dark", secondaryButtonFill(kDark), paperColor(PaperRole::surface, kDark).rgb(), 0.72},
        {"card light", cardFill(kLight), paperColor(PaperRole::surface, kLight).rgb(), 0.97},
        {"card dark", cardFill(kDark), paperColor(PaperRole::surface, kDark).rgb(), 0.9},
        {"hairline light", hairline(kLight), ink, 0.09},
        {"hairline dark", hairline(kDark), white, 0.09},
        {"field light", textFieldFill(kLight), ink, 0.0375},
        {"field dark", textFieldFill(kDark), white, 0.068},
        {"search light", searchBarFill(kLight), paperColor(PaperRole::surface, kLight).rgb(), 0.92},
        {"search dark", searchBarFill(kDark), paperColor(PaperRole::surface, kDark).rgb(), 0.78},
        {"track light", pillTrackFill(kLight), ink, 0.05},
        {"track dark", pillTrackFill(kDark), white, 0.08},
        {"thumb light", pillThumbFill(kLight), paperColor(PaperRole::surface, kLight).rgb(), 0.98},
        {"thumb dark", pillThumbFill(kDark), paperColor(PaperRole::surface, kDark).rgb(), 0.94},
    };
    for (const Row& row : rows) {
        // The mask drops the alpha byte, so this compares the base colour exactly. Opacity is
        // checked apart, with a tolerance of about one step in 255 for rounding.
        EXPECT_EQ(row.color.rgb() & 0xFFFFFF, row.rgb & 0xFFFFFF) << row.what;
        EXPECT_NEAR(row.color.alphaF(), row.alpha, 0.004) << row.what;
    }
    const Shadow thumbDark = pillThumbShadow(kDark);
    EXPECT_NEAR(thumbDark.color.alphaF(), 0.25, 0.005);
    EXPECT_EQ(thumbDark.blur, 4);
    EXPECT_EQ(thumbDark.offsetY, 1.5);
    EXPECT_NEAR(pillThumbShadow(kLight).color.alphaF(), 0.05, 0.005);
}

TEST_F(ControlStyle, SegmentLabelsAndEmblemGeometry) {
    EXPECT_EQ(segmentLook(kLight, true), (SegmentLook{true, paperColor(PaperRole::ink, kLight)}));
    EXPECT_EQ(segmentLook(kDark, false), (SegmentLook{false, paperColor(PaperRole::inkSoft, kDark)}));
    // The emblem is a centred square as wide as the shorter side, with a radius of 0.225 of it.
    // For 40 by 20 the side is 20, x is (40 - 20) / 2 = 10 and the radius 4.5; for 30 by 50 the
    // side is 30, y is 10 and the radius 6.75.
    EXPECT_EQ(emblemGeometry(40, 20), (EmblemGeometry{QRectF(10, 0, 20, 20), 4.5}));
    EXPECT_EQ(emblemGeometry(30, 50), (EmblemGeometry{QRectF(0, 10, 30, 30), 6.75}));
}

} // namespace
} // namespace zerva
