/*
 * Pins the app's colours to exact expected values, first through the plain presenter functions
 * that take a role or scheme, then through the QML singleton. Opaque colours are compared whole,
 * while translucent ones are split into an exact RGB check and an alpha check with a small
 * tolerance. The last test needs only a few values, since it checks that the singleton follows its
 * dark flag and not the whole table again.
 */
#include "app/presenters/PaperColors.hpp"
#include "app/qml/Singletons.hpp"
#include "app/qml/ZervaPaper.hpp"
#include "app/support/AppTest.hpp"

#include <QQmlEngine>

namespace zerva {
namespace {

using Palette = test::AppTest;

// A string QColor cannot parse gives an invalid colour, which does not equal a valid one, so a
// typo in a table fails the comparison.
QColor hex(const char* name) { return QColor(QString::fromLatin1(name)); }

TEST_F(Palette, RolesHaveTheirExactLightAndDarkValues) {
    struct Row {
        PaperRole role;
        const char* light;
        const char* dark;
    };
    const Row rows[] = {
        {PaperRole::ink, "#181B20", "#F5F5F7"},           {PaperRole::inkSoft, "#5D6470", "#9A9AA3"},
        {PaperRole::surface, "#FFFFFF", "#1C1C1F"},       {PaperRole::paper, "#F4F5F7", "#111113"},
        {PaperRole::accent, "#2C587C", "#7CA4C4"},        {PaperRole::statusPositive, "#1F8A5B", "#4FD18B"},
        {PaperRole::statusWarning, "#C2781A", "#F2B866"}, {PaperRole::statusDanger, "#C93B3B", "#F07575"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(paperColor(row.role, ColorScheme::light), hex(row.light)) << row.light;
        EXPECT_EQ(paperColor(row.role, ColorScheme::dark), hex(row.dark)) << row.dark;
        EXPECT_EQ(paperColor(row.role, ColorScheme::dark).alpha(), 255);
    }
}

TEST_F(Palette, GradientsAndGlowsPerScheme) {
    const GradientStops rimLight = cardRimGradient(ColorScheme::light);
    // rgb() reports full opacity whatever the colour's alpha, so the alpha needs its own check.
    // The 0.005 tolerance leaves room for 8-bit rounding: 0.92 becomes 235/255, about 0.9216.
    EXPECT_EQ(rimLight.start.rgb(), QColor(Qt::white).rgb());
    EXPECT_NEAR(rimLight.start.alphaF(), 0.92, 0.005);
    EXPECT_EQ(rimLight.end.rgb(), hex("#181B20").rgb());
    EXPECT_NEAR(rimLight.end.alphaF(), 0.07, 0.005);
    const GradientStops rimDark = cardRimGradient(ColorScheme::dark);
    EXPECT_NEAR(rimDark.start.alphaF(), 0.08, 0.005);
    EXPECT_NEAR(rimDark.end.alphaF(), 0.03, 0.005);

    // The dark bubble is its own grey, not the accent's.
    EXPECT_EQ(userBubbleGradient(ColorScheme::dark), (GradientStops{hex("#2A2A2E"), hex("#252529")}));
    const GradientStops bubbleLight = userBubbleGradient(ColorScheme::light);
    EXPECT_EQ(bubbleLight.start.rgb(), hex("#2C587C").rgb());
    EXPECT_NEAR(bubbleLight.start.alphaF(), 0.13, 0.005);
    EXPECT_NEAR(bubbleLight.end.alphaF(), 0.08, 0.005);

    EXPECT_EQ(ambientGlowColor(ColorScheme::light).rgb(), QColor(220, 228, 236).rgb());
    EXPECT_NEAR(ambientGlowColor(ColorScheme::light).alphaF(), 0.24, 0.005);
    EXPECT_EQ(cornerGlowColor(ColorScheme::light).rgb(), QColor(230, 234, 239).rgb());
    EXPECT_NEAR(cornerGlowColor(ColorScheme::light).alphaF(), 0.16, 0.005);
    // Alpha 0 is what switches a glow off in the dark scheme; its RGB then has no visible effect
    // and is not checked.
    EXPECT_EQ(ambientGlowColor(ColorScheme::dark).alpha(), 0);
    EXPECT_EQ(cornerGlowColor(ColorScheme::dark).alpha(), 0);
}

TEST_F(Palette, TheQmlSingletonServesTheSchemeItIsSetTo) {
    QQmlEngine engine;
    ZervaPaper* paper = moduleSingleton<ZervaPaper>(engine, "ZervaPaper");
    ASSERT_NE(paper, nullptr);
    EXPECT_EQ(paper->theme(), "slate");
    // Nothing has set the scheme yet, so this also pins light as the default.
    EXPECT_EQ(paper->ink(), hex("#181B20"));
    paper->setDark(true);
    EXPECT_EQ(paper->ink(), hex("#F5F5F7"));
    EXPECT_EQ(paper->userBubbleEnd(), hex("#252529"));
    EXPECT_EQ(paper->ambientGlow().alpha(), 0);
}

} // namespace
} // namespace zerva
