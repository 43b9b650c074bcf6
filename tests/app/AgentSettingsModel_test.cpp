// "运行参数": the settings schema of every agent kind as the card shows it, and how a change is stored.
#include "app/AgentFakeBackend.hpp"
#include "app/presenters/AgentSettingsModel.hpp"

namespace zerva {
namespace {

using test::agentOf;

// Fixture for the settings card, with the inherited show() putting one profile into the backend
// and the card.
class AgentSettingsModelTest : public test::AgentCardTest<AgentSettingsModel> {
protected:
    // Finds a row by its key. A key that is not shown gives an empty map, whose fields then read
    // as invalid values, so a test should first make sure that the row exists.
    QVariantMap row(const QString& key) const {
        for (const QVariant& r : card.rows())
            if (r.toMap()["key"] == key) return r.toMap();
        return {};
    }
};

// Builds the expected keys from the profile's own schema, so a new setting needs no change here.
// Comparing ordered lists catches missing, extra and misplaced rows at once.
TEST_F(AgentSettingsModelTest, EveryKindShowsItsSchemaInOrderWithoutTheModelCardsKeys) {
    for (AgentKind kind : kAllAgentKinds) {
        for (bool workspaces : {true, false}) {
            AgentProfile agent = agentOf("x", kind);
            agent.supportsWorkspaces = workspaces;
            show(agent);
            // An agent counts as native by its kind or by its adapter mode; either one is enough
            // to hide provider_preset.
            const bool native =
                kind == AgentKind::pylonNative || agent.mode == AgentAdapterMode::nativeRuntime;
            QStringList expected;
            for (const AgentSettingSpec& spec : agent.settingsSchema())
                if (spec.key != "auto_approve" && !(native && spec.key == "provider_preset"))
                    expected << QString::fromStdString(spec.key);
            QStringList shown;
            for (const QVariant& r : card.rows()) {
                const QVariantMap map = r.toMap();
                shown << map["key"].toString();
                EXPECT_TRUE(QStringList({"segmented", "menu", "toggle"}).contains(map["control"].toString()));
                EXPECT_FALSE(map["label"].toString().isEmpty());
                // A toggle may come without options, but a segmented control or a menu without any
                // would leave nothing to choose.
                EXPECT_FALSE(map["options"].toList().isEmpty() && map["control"] != "toggle");
            }
            const std::string name(rawValue(kind));
            EXPECT_EQ(shown, expected) << name;
            EXPECT_EQ(card.hasRows(), !expected.isEmpty()) << name;
            EXPECT_FALSE(shown.contains("auto_approve")) << name;
        }
    }
    AgentProfile native = agentOf("p", AgentKind::pylonNative);
    show(native);
    for (const QVariant& r : card.rows())
        EXPECT_NE(r.toMap()["key"], "provider_preset");
}

TEST_F(AgentSettingsModelTest, ValuesReadStoredThenEffectiveThenDefault) {
    AgentProfile claude = agentOf("cc", AgentKind::claudeCode);
    show(claude);
    ASSERT_FALSE(row("permission_mode").isEmpty());
    // Nothing has been stored through the card yet, so the value shown is the one the profile
    // works out as effective.
    EXPECT_EQ(row("permission_mode")["value"],
              QString::fromStdString(claude.effectiveSettings()["permission_mode"]));
    card.setValue("permission_mode", "plan");
    EXPECT_EQ(row("permission_mode")["value"], "plan");
    EXPECT_EQ(backend.updates.size(), 1u) << "one write per change";

    AgentProfile gone = agentOf("gone", AgentKind::claudeCode);
    // With an empty configuration the card's agent is no longer in the backend. Its rows must
    // still be filled, each with the default from its specification.
    backend.setAgents({});
    card.setAgent(gone);
    for (const AgentSettingSpec& spec : AgentSettingsModel::shownSpecs(gone))
        EXPECT_EQ(row(QString::fromStdString(spec.key))["value"], QString::fromStdString(spec.defaultValue));
}

TEST_F(AgentSettingsModelTest, ClaudePermissionModeCarriesAutoApproval) {
    AgentProfile claude = agentOf("cc", AgentKind::claudeCode);
    // Starts from false so that the true checked below can only come from the change of permission
    // mode.
    claude.autoApprove = false;
    show(claude);
    card.setValue("permission_mode", "bypassPermissions");
    AgentProfile stored = backend.agent("cc");
    EXPECT_TRUE(stored.autoApprove);
    EXPECT_EQ(stored.runtimeSettings["auto_approve"], "true");
    // Differs from the real mode in its first letter alone. The text is stored as given, but it no
    // longer counts as bypassing, so both forms of auto approval go back to false.
    card.setValue("permission_mode", "BypassPermissions");
    stored = backend.agent("cc");
    EXPECT_FALSE(stored.autoApprove) << "the comparison is exact";
    EXPECT_EQ(stored.runtimeSettings["auto_approve"], "false");
    EXPECT_EQ(stored.runtimeSettings["permission_mode"], "BypassPermissions");

    AgentProfile codex = agentOf("cx", AgentKind::codex);
    // The same value on a Codex agent must not touch auto approval: the flag stays false and no
    // auto_approve entry appears.
    codex.autoApprove = false;
    show(codex);
    card.setValue("permission_mode", "bypassPermissions");
    EXPECT_FALSE(backend.agent("cx").autoApprove) << "other kinds change only the entry";
    EXPECT_EQ(backend.agent("cx").runtimeSettings.count("auto_approve"), 0u);
}

// Looks for the first toggle that a kind declares, tests it and stops. If there is none the test
// is skipped, so it does not pass without having checked anything.
TEST_F(AgentSettingsModelTest, TogglesAreOnOnlyForExactlyTrue) {
    for (AgentKind kind : kAllAgentKinds) {
        AgentProfile agent = agentOf("t", kind);
        for (const AgentSettingSpec& spec : AgentSettingsModel::shownSpecs(agent)) {
            if (spec.control != AgentSettingSpec::ControlKind::toggle) continue;
            const QString key = QString::fromStdString(spec.key);
            // The first pair names the type and the braced ones after it are converted to it.
            // "TRUE" and "1" are there because a looser parser would accept them.
            for (const auto& [stored, on] :
                 {std::pair{"true", true}, {"TRUE", false}, {"1", false}, {"false", false}}) {
                // Written straight into the profile, because the card's own setter might not
                // produce such spellings.
                agent.runtimeSettings[spec.key] = stored;
                show(agent);
                EXPECT_EQ(row(key)["checked"].toBool(), on) << spec.key << " " << stored;
            }
            return;
        }
    }
    GTEST_SKIP() << "no kind declares a toggle setting";
}

} // namespace
} // namespace zerva
