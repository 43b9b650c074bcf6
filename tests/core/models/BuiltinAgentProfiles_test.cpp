/*
 * Checks the list from AgentProfile::defaultProfiles: its exact order, the state its entries
 * share, and the two entries that carry texts of their own. Most entries must match the defaults
 * of their kind, while the first and last are compared field by field. A final test sends the
 * whole list through JSON text and back.
 */
#include "core/models/AgentProfile.hpp"

#include <gtest/gtest.h>
#include <set>

using namespace zerva;

TEST(BuiltinAgentProfiles, TheTwentyFourEntries) {
    auto list = AgentProfile::defaultProfiles();
    std::vector<std::string> ids;
    for (const auto& p : list)
        ids.push_back(p.id);
    // Order matters here, and the checks further down rely on it by reading list[2], list[8],
    // front and back.
    EXPECT_EQ(ids, (std::vector<std::string>{
                       "pylon-agent", "antigravity", "gemini", "codex",     "gpt",        "hermes",
                       "opencode",    "claude-code", "claude", "cursor",    "gemini-cli", "aider",
                       "goose",       "copilot-cli", "amp",    "qwen-code", "kimi-cli",   "droid",
                       "openhands",   "windsurf",    "kiro",   "zed",       "cline",      "ollama"}));
    // Stops the test here, since the fixed positions read below would be out of range in a shorter
    // list.
    ASSERT_EQ(list.size(), 24u);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 24u);

    for (const auto& p : list) {
        SCOPED_TRACE(p.id);
        // customAgent is the one kind without an entry, which is why 25 kinds give 24 profiles.
        EXPECT_NE(p.kind, AgentKind::customAgent);
        EXPECT_FALSE(p.enabled);
        EXPECT_TRUE(p.autoApprove);
        // The native engine starts out as detected, but like the rest it is not enabled.
        EXPECT_EQ(p.detected, p.id == "pylon-agent");
        EXPECT_EQ(p.supportsWorkspaces, isAgent(p.kind));
        EXPECT_EQ(p.binaryPath + p.version + p.apiKey + p.customCommandTemplate, "");
        EXPECT_TRUE(p.runtimeSettings.empty() && p.remoteTargets.empty());
        EXPECT_EQ(p.activeRemoteTargetID, "local");
        EXPECT_FALSE(p.lastError || p.lastCheckedAt || p.modelsRefreshedAt || p.manifestID ||
                     p.customArgsTemplate || p.customEnv);
        // These two differ from their kind's defaults: ollama is of kind customAI, whose default
        // ID is "custom-ai", and the native entry brings a model list, an endpoint and a status
        // note.
        if (p.id != "pylon-agent" && p.id != "ollama") {
            EXPECT_EQ(p.id, defaultID(p.kind));
            EXPECT_EQ(p.displayName, displayName(p.kind));
            EXPECT_EQ(p.tagline, tagline(p.kind));
            EXPECT_EQ(p.mode, defaultMode(p.kind));
            EXPECT_EQ(p.defaultModel + p.endpointURL + p.statusNote, "");
            EXPECT_TRUE(p.availableModels.empty());
        }
    }

    const auto& gemini = list[2];
    EXPECT_EQ(gemini.displayName, "Gemini");
    EXPECT_EQ(gemini.mode, AgentAdapterMode::agyStreamJSON);
    EXPECT_FALSE(gemini.supportsWorkspaces);
    EXPECT_EQ(list[8].kind, AgentKind::claudeAI);

    const auto& native = list.front();
    EXPECT_EQ(native.kind, AgentKind::pylonNative);
    EXPECT_EQ(native.displayName, "PYLON 原生引擎");
    EXPECT_EQ(native.tagline, tagline(AgentKind::pylonNative));
    EXPECT_EQ(native.mode, AgentAdapterMode::nativeRuntime);
    EXPECT_EQ(native.defaultModel, "gpt-4o");
    EXPECT_EQ(native.availableModels,
              (std::vector<std::string>{"gpt-4o", "claude-sonnet-4-5", "gemini-2.5-pro", "deepseek-chat",
                                        "qwen2.5-coder:14b"}));
    // Only the scheme and the version path are pinned, so the host can change without touching
    // this test.
    EXPECT_TRUE(native.endpointURL.starts_with("https://") && native.endpointURL.ends_with("/v1"));
    EXPECT_FALSE(native.statusNote.empty());

    const auto& ollama = list.back();
    EXPECT_EQ(ollama.kind, AgentKind::customAI);
    EXPECT_EQ(ollama.displayName, "Ollama / 本地大模型");
    EXPECT_EQ(ollama.tagline, "本地 Ollama / LM Studio / vLLM 纯对话");
    EXPECT_EQ(ollama.mode, AgentAdapterMode::openAICompatible);
    EXPECT_EQ(ollama.endpointURL, "http://127.0.0.1:11434/v1");
    EXPECT_FALSE(ollama.supportsWorkspaces);
}

TEST(BuiltinAgentProfiles, SurviveADiskRoundTrip) {
    auto list = AgentProfile::defaultProfiles();
    Json j = Json::parse(Json(list).dump());
    // Comparing whole vectors covers the order of the entries as well as their fields.
    EXPECT_EQ(j.get<std::vector<AgentProfile>>(), list);
}
