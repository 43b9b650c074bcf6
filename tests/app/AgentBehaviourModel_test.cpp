// "模型与行为": model options, provider presets, connection rows by driver, and the auto-approval pair.
#include "app/AgentFakeBackend.hpp"
#include "app/presenters/AgentBehaviourModel.hpp"

namespace zerva {
namespace {

using test::agentOf;

using AgentBehaviourModelTest = test::AgentCardTest<AgentBehaviourModel>;

// Runs each preset through the card and reads the result back from the backend, so what is checked
// is the stored profile and not just the card's display.
TEST_F(AgentBehaviourModelTest, EveryPresetReplacesEndpointAndModelsButKeepsTheKey) {
    // The custom preset shares its endpoint with openai, so the endpoint alone does not tell which
    // preset is stored; the provider_preset setting does.
    const struct {
        ZervaNativeProviderPreset preset;
        const char* endpoint;
    } cases[] = {
        {ZervaNativeProviderPreset::openai, "https://api.openai.com/v1"},
        {ZervaNativeProviderPreset::anthropic, "https://api.anthropic.com/v1"},
        {ZervaNativeProviderPreset::gemini, "https://generativelanguage.googleapis.com/v1beta"},
        {ZervaNativeProviderPreset::deepseek, "https://api.deepseek.com/v1"},
        {ZervaNativeProviderPreset::openrouter, "https://openrouter.ai/api/v1"},
        {ZervaNativeProviderPreset::ollama, "http://127.0.0.1:11434/v1"},
        {ZervaNativeProviderPreset::mlx, "http://127.0.0.1:8080/v1"},
        {ZervaNativeProviderPreset::custom, "https://api.openai.com/v1"},
    };
    // Ties the table to the card's list: a preset added to the card fails here until it gets a
    // row.
    ASSERT_EQ(card.presets().size(), static_cast<qsizetype>(std::size(cases)));
    for (const auto& c : cases) {
        // A fresh profile for each case, so no preset can pass on values left behind by the one
        // before.
        AgentProfile agent = agentOf("p", AgentKind::pylonNative);
        agent.apiKey = "sk-kept";
        show(agent);
        card.choosePreset(qText(rawValue(c.preset)));
        const AgentProfile stored = backend.agent("p");
        EXPECT_EQ(stored.runtimeSettings.at("provider_preset"), rawValue(c.preset));
        EXPECT_EQ(stored.endpointURL, c.endpoint) << rawValue(c.preset);
        const auto& models = defaultModels(c.preset);
        EXPECT_EQ(stored.availableModels, std::vector<std::string>(models.begin(), models.end()));
        // The first default model becomes the selected one, so the list of each preset, custom
        // included, must not be empty.
        EXPECT_EQ(stored.defaultModel, models.front());
        EXPECT_EQ(stored.apiKey, "sk-kept");
        EXPECT_EQ(card.presetValue(), qText(rawValue(c.preset))) << "the picker shows what was stored";
        EXPECT_TRUE(card.hasModels());
    }
    card.choosePreset("nonsense");
    // Eight cases must have caused exactly eight updates. This shows that the unknown name wrote
    // nothing, and also that each preset stores its endpoint, models and setting in a single
    // write.
    EXPECT_EQ(backend.updates.size(), std::size(cases)) << "an unknown preset stores nothing";
}

TEST_F(AgentBehaviourModelTest, ConnectionRowsAndPlaceholdersByDriver) {
    // Kind and mode both count. pylonNative shows the provider row even in customCommand mode, and
    // a customAgent gets it through nativeRuntime. The same customAgent in customCommand mode has
    // no connection row.
    const struct {
        AgentKind kind;
        AgentAdapterMode mode;
        const char* rows;
    } cases[] = {
        {AgentKind::pylonNative, AgentAdapterMode::customCommand, "provider"},
        {AgentKind::customAgent, AgentAdapterMode::nativeRuntime, "provider"},
        {AgentKind::customAI, AgentAdapterMode::openAICompatible, "endpoint"},
        {AgentKind::opencode, AgentAdapterMode::openCodeServer, "endpoint"},
        {AgentKind::hermes, AgentAdapterMode::hermesProxy, "endpoint"},
        {AgentKind::customAgent, AgentAdapterMode::customCommand, "none"},
        {AgentKind::claudeCode, AgentAdapterMode::claudeStreamJSON, "none"},
    };
    for (const auto& c : cases) {
        AgentProfile agent = agentOf("x", c.kind);
        agent.mode = c.mode;
        show(agent);
        EXPECT_EQ(card.connectionKind(), c.rows) << rawValue(c.mode);
        if (card.connectionKind() == "endpoint") {
            EXPECT_EQ(card.endpointPlaceholder(), "http://127.0.0.1:11434/v1");
            EXPECT_EQ(card.apiKeyPlaceholder(), "选填");
        }
    }
    AgentProfile native = agentOf("p", AgentKind::pylonNative);
    // The local presets say that the key may stay empty, while the hosted ones ask for their own
    // key. The profile is reused, with the preset setting overwritten on each pass.
    for (const auto& [preset, placeholder] : {std::pair{"ollama", "本地 Ollama / MLX 可留空"},
                                              {"mlx", "本地 Ollama / MLX 可留空"},
                                              {"anthropic", "填入您的 Anthropic Claude API Key"},
                                              {"openai", "填入您的 OpenAI 官方 API Key"}}) {
        native.runtimeSettings["provider_preset"] = preset;
        show(native);
        EXPECT_EQ(card.apiKeyPlaceholder(), QString::fromUtf8(placeholder)) << preset;
        // The lookup result is dereferenced unchecked, so each name in the list above must be a
        // known preset.
        EXPECT_EQ(card.endpointPlaceholder(), qText(defaultEndpoint(*zervaNativeProviderPresetFrom(preset))));
    }
}

TEST_F(AgentBehaviourModelTest, ModelFieldsAndTextsAreStoredAsTyped) {
    AgentProfile agent = agentOf("c", AgentKind::customAI);
    agent.mode = AgentAdapterMode::openAICompatible;
    // With no models to pick from, the card offers a free text field, and the name typed there
    // need not be in any list.
    agent.availableModels.clear();
    show(agent);
    EXPECT_FALSE(card.hasModels()) << "the name field instead of the picker";
    card.setDefaultModel(" my model ");
    card.setEndpoint(" http://127.0.0.1:1234/v1 ");
    card.setApiKey(" sk ");
    const AgentProfile stored = backend.agent("c");
    // The spaces at both ends must survive: trimming while the user types would change the text
    // under the cursor.
    EXPECT_EQ(stored.defaultModel, " my model ");
    EXPECT_EQ(stored.endpointURL, " http://127.0.0.1:1234/v1 ");
    EXPECT_EQ(stored.apiKey, " sk ");
    // Counted before the later actions, so it covers just the three setters above.
    EXPECT_EQ(backend.updates.size(), 3u) << "one write per edit";

    card.refreshModels();
    EXPECT_EQ(backend.calls.last(), "rescan 1");
    backend.scanning = true;
    // The flag is changed on the backend without showing the agent again, so the card has to ask
    // the backend for its current state.
    EXPECT_TRUE(card.refreshDisabled());

    card.setSupportsWorkspaces(false);
    EXPECT_FALSE(backend.agent("c").supportsWorkspaces);
    EXPECT_FALSE(card.supportsWorkspaces());
}

TEST_F(AgentBehaviourModelTest, AutoApprovalPairAndClaudePermissionMode) {
    show(agentOf("cc", AgentKind::claudeCode));
    // For Claude Code the one switch writes two settings that must move together: true goes with
    // bypassPermissions, false with default.
    card.setAutoApprove(true);
    EXPECT_EQ(backend.agent("cc").runtimeSettings["auto_approve"], "true");
    EXPECT_EQ(backend.agent("cc").runtimeSettings["permission_mode"], "bypassPermissions");
    card.setAutoApprove(false);
    EXPECT_FALSE(backend.agent("cc").autoApprove);
    EXPECT_EQ(backend.agent("cc").runtimeSettings["auto_approve"], "false");
    EXPECT_EQ(backend.agent("cc").runtimeSettings["permission_mode"], "default");

    AgentProfile codex = agentOf("cx", AgentKind::codex);
    // "plan" is neither of the two values the Claude pair writes, so it would be lost if the
    // switch touched permission_mode for other kinds as well.
    codex.runtimeSettings["permission_mode"] = "plan";
    show(codex);
    card.setAutoApprove(true);
    EXPECT_TRUE(card.autoApprove());
    EXPECT_EQ(backend.agent("cx").runtimeSettings["permission_mode"], "plan");
}

} // namespace
} // namespace zerva
