/*
 * Checks how an agent's icon tile is chosen and drawn, from the pure rules up to the QML item. The
 * rules pick a logo, a monogram or a neutral symbol from the kind, the size, whether logos are on
 * and whether one was found. The loader supplies that last answer and remembers it by resource
 * name. The QML tests then rely on both: no logo ships with the app, so tiles start neutral and
 * turn to monograms once logos are switched off.
 */
#include "app/presenters/AgentIconRules.hpp"
#include "app/presenters/SymbolNames.hpp"
#include "app/qml/Singletons.hpp"
#include "app/qml/ZervaAgentIcons.hpp"
#include "app/services/AgentIconLoader.hpp"
#include "app/support/AppTest.hpp"
#include "app/support/QmlScene.hpp"

namespace zerva {
namespace {

using AgentIcons = test::AppTest;
using agenticons::TileContent;

TEST_F(AgentIcons, TileDecisionOverEveryKind) {
    // In the enumeration's order: the monograms guard that order too.
    const char* monograms[] = {"AG", "GM", "CX", "GP", "HM", "OC", "CC", "CL", "CR", "GC", "AI", "GS", "CP",
                               "AM", "QW", "KM", "DR", "OH", "WS", "KR", "ZD", "CN", "PY", "",   ""};
    // The loop indexes both arrays with the same counter, so a length mismatch has to stop the
    // test before it reads past the table.
    ASSERT_EQ(std::size(monograms), kAllAgentKinds.size());
    for (std::size_t i = 0; i < kAllAgentKinds.size(); ++i) {
        const AgentKind kind = kAllAgentKinds[i];
        SCOPED_TRACE(std::string(rawValue(kind)));
        const QString symbol = agenticons::fallbackSymbol(kind);
        EXPECT_FALSE(materialLigature(symbol).isEmpty());

        const agenticons::Tile off = agenticons::decideTile(kind, 28, false, false);
        // An empty entry marks a kind without a monogram, here the last two. With logos off such a
        // kind shows its neutral symbol instead of an empty tile.
        if (*monograms[i] != '\0') {
            EXPECT_EQ(off.content, TileContent::monogram);
            EXPECT_EQ(off.monogram, QLatin1String(monograms[i]));
        } else {
            EXPECT_EQ(off.content, TileContent::neutral);
            EXPECT_EQ(off.symbol, symbol);
        }
        // Logos on but none found gives the neutral symbol even for kinds that have a monogram;
        // monograms belong to the logos-off setting.
        const agenticons::Tile missing = agenticons::decideTile(kind, 28, true, false);
        EXPECT_EQ(missing.content, TileContent::neutral);
        EXPECT_EQ(missing.symbol, symbol);
        EXPECT_DOUBLE_EQ(missing.borderOpacity, 0.10);
        const agenticons::Tile logo = agenticons::decideTile(kind, 28, true, true);
        EXPECT_EQ(logo.content, TileContent::logo);
        EXPECT_DOUBLE_EQ(logo.borderOpacity, 0.08);
    }
    EXPECT_EQ(agenticons::fallbackSymbol(AgentKind::pylonNative), "bolt.shield.fill");
    EXPECT_EQ(agenticons::fallbackSymbol(AgentKind::customAgent), "cpu.fill");
    EXPECT_EQ(agenticons::fallbackSymbol(AgentKind::customAI), "server.rack");
    EXPECT_EQ(agenticons::fallbackSymbol(AgentKind::zed), "terminal.fill");
    EXPECT_EQ(agenticons::gradient(AgentKind::claudeCode), (GradientStops{QColor("#5C2A14"), QColor("#B85525")}));
    EXPECT_EQ(agenticons::gradient(AgentKind::customAI), (GradientStops{QColor("#472245"), QColor("#8A3B7E")}));
}

TEST_F(AgentIcons, SizesOfMonogramAndBadge) {
    // At 18 the proportional size would be 18 * 0.36 = 6.48, so the expected 8 is a lower bound.
    // At 46 the factor applies and gives 16.56.
    EXPECT_DOUBLE_EQ(agenticons::decideTile(AgentKind::codex, 18, false, false).monogramFont, 8);
    EXPECT_DOUBLE_EQ(agenticons::decideTile(AgentKind::codex, 46, false, false).monogramFont, 46 * 0.36);
    EXPECT_DOUBLE_EQ(agenticons::decideTile(AgentKind::codex, 46, false, false).corner, 46 * 0.22);
    // There are two separate reasons for no badge: the tile is too small, or the kind has none at
    // any usual size, such as claudeAI at 46.
    EXPECT_FALSE(agenticons::badge(AgentKind::claudeCode, 18));
    EXPECT_FALSE(agenticons::badge(AgentKind::claudeAI, 46));
    struct Row {
        double size, side, line, overhang;
    };
    // The overhang is 0.06 of the tile size in these rows (46 gives 2.76). The side does not scale
    // evenly: 9 on a tile of 20, but 17 on one of 46.
    for (const Row& row : {Row{20, 9, 0.7, 1.2}, Row{36, 13, 1, 2.16}, Row{46, 17, 1, 2.76}}) {
        const auto badge = agenticons::badge(AgentKind::claudeCode, row.size);
        ASSERT_TRUE(badge) << row.size;
        EXPECT_DOUBLE_EQ(badge->side, row.side) << row.size;
        EXPECT_DOUBLE_EQ(badge->lineWidth, row.line) << row.size;
        EXPECT_NEAR(badge->overhang, row.overhang, 1e-9) << row.size;
        EXPECT_NEAR(badge->corner, row.side * 0.28, 1e-9);
    }
}

TEST_F(AgentIcons, LoaderAsksOncePerResourceNameAndNotAtAllWhenOff) {
    QStringList probes;
    QImage logo(4, 4, QImage::Format_ARGB32);
    logo.fill(Qt::red);
    // The probe captures by reference, so the list and the logo are declared before the loader and
    // outlive it.
    AgentIconLoader loader([&](const QString& name) -> std::optional<QImage> {
        probes.append(name);
        if (name == "codex") return logo;
        return std::nullopt;
    });
    // Both Gemini kinds use the resource name "gemini". The second request is answered from the
    // remembered miss, so the name is probed once.
    EXPECT_FALSE(loader.image(AgentKind::geminiCLI));
    EXPECT_FALSE(loader.image(AgentKind::gemini)) << "shares the resource and its miss";
    EXPECT_TRUE(loader.image(AgentKind::codex));
    EXPECT_TRUE(loader.image(AgentKind::codex));
    // This kind leads to no probe at all, which is why the list below ends at "codex".
    EXPECT_FALSE(loader.image(AgentKind::pylonNative));
    EXPECT_EQ(probes, QStringList({"gemini", "codex"}));

    // Turning logos off hides even the codex image that was already loaded, and zed, not asked for
    // before, causes no probe. The count therefore stays at two.
    loader.setUseNativeLogos(false);
    EXPECT_FALSE(loader.image(AgentKind::codex));
    EXPECT_FALSE(loader.image(AgentKind::zed));
    EXPECT_EQ(probes.size(), 2);
}

TEST_F(AgentIcons, TheAppShipsNoLogos) {
    AgentIconLoader loader;
    for (AgentKind kind : kAllAgentKinds) EXPECT_FALSE(loader.image(kind)) << rawValue(kind);
}

TEST_F(AgentIcons, TheTileItemShowsWhatTheDecisionSays) {
    test::QmlScene scene(R"qml(Row {
        AgentIconView { objectName: "claude"; kind: "claudeCode"; size: 46 }
        AgentIconView { objectName: "small"; kind: "claudeCode"; size: 18 }
        AgentIconView { objectName: "unknown"; kind: "notAKind"; size: 28 }
    })qml");
    // Each tile contains parts with the same object names, so a part is looked up inside its tile
    // and not in the whole scene.
    auto part = [&](const char* tile, const char* name) { return scene.item(scene.item(tile), name); };
    // Logos are on and none ship: the neutral tile with its symbol.
    EXPECT_TRUE(part("claude", "tileNeutral")->isVisible());
    EXPECT_FALSE(part("claude", "tileMonogram")->isVisible());
    EXPECT_TRUE(part("claude", "tileBadge")->isVisible());
    // 17 is the side the badge table gives for a tile of 46, so the item takes its size from the
    // same rule.
    EXPECT_EQ(part("claude", "tileBadge")->width(), 17);
    EXPECT_FALSE(part("small", "tileBadge")->isVisible());
    EXPECT_TRUE(part("unknown", "tileNeutral")->isVisible());
    // A kind string that matches no known kind still gets a tile, with the general terminal
    // symbol.
    EXPECT_EQ(part("unknown", "tileSymbol")->property("name").toString(), "terminal.fill");

    // With logos off (the switch is the engine's), monograms; the badge stays.
    ZervaAgentIcons* icons = moduleSingleton<ZervaAgentIcons>(scene.engine(), "ZervaAgentIcons");
    ASSERT_NE(icons, nullptr);
    // The switch is flipped after the scene was loaded, so the checks below also show that
    // existing tiles update in place.
    icons->setUseNativeLogos(false);
    EXPECT_TRUE(part("claude", "tileMonogram")->isVisible());
    EXPECT_FALSE(part("claude", "tileNeutral")->isVisible());
    EXPECT_TRUE(part("claude", "tileBadge")->isVisible());
}

} // namespace
} // namespace zerva
