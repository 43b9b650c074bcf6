/*
 * Pins the fixed facts about agent kinds and adapter modes: order, stored strings, display texts
 * and parsing. The kind test walks kKinds in step with kAllAgentKinds, so a row must agree in
 * position as well as content, and the mode test does the same with a table of its own. The
 * remaining tests cover taglines, near-miss strings that must not parse, and the JSON conversions,
 * which use the same raw strings. Adding a kind or mode to the library's lists means adding a row
 * here at the same position.
 */
#include "core/models/AgentKind.hpp"

#include <gtest/gtest.h>
#include <set>

using namespace zerva;

namespace {

struct KindCase {
    AgentKind kind;
    // The stored spelling, which need not match the enumerator: K::pylonNative is written
    // "pylonAgent".
    const char* raw;
    const char* displayName;
    // Kept apart from raw because the two can differ: K::claudeAI has raw "claudeAI" but default
    // ID "claude".
    const char* defaultID;
    AgentAdapterMode mode;
    // Cannot be worked out from mode: codex and gpt share M::codexExec, yet codex is an agent and
    // gpt is a chat.
    bool isAgent;
};

using M = AgentAdapterMode;
using K = AgentKind;

// In the order pickers list them.
const KindCase kKinds[] = {
    {K::antigravity, "antigravity", "Antigravity", "antigravity", M::agyStreamJSON, true},
    {K::gemini, "gemini", "Gemini", "gemini", M::agyStreamJSON, false},
    {K::codex, "codex", "Codex", "codex", M::codexExec, true},
    {K::gpt, "gpt", "ChatGPT", "gpt", M::codexExec, false},
    {K::hermes, "hermes", "Hermes", "hermes", M::hermesCLI, true},
    {K::opencode, "opencode", "OpenCode", "opencode", M::openCodeServer, true},
    {K::claudeCode, "claudeCode", "Claude Code", "claude-code", M::claudeStreamJSON, true},
    {K::claudeAI, "claudeAI", "Claude", "claude", M::claudeStreamJSON, false},
    {K::cursor, "cursor", "Cursor CLI", "cursor", M::genericAgentCLI, true},
    {K::geminiCLI, "geminiCLI", "Gemini CLI", "gemini-cli", M::genericAgentCLI, true},
    {K::aider, "aider", "Aider", "aider", M::genericAgentCLI, true},
    {K::goose, "goose", "Goose", "goose", M::genericAgentCLI, true},
    {K::copilotCLI, "copilotCLI", "Copilot CLI", "copilot-cli", M::genericAgentCLI, true},
    {K::amp, "amp", "Amp", "amp", M::genericAgentCLI, true},
    {K::qwenCode, "qwenCode", "Qwen Code", "qwen-code", M::genericAgentCLI, true},
    {K::kimiCLI, "kimiCLI", "Kimi CLI", "kimi-cli", M::genericAgentCLI, true},
    {K::droid, "droid", "Factory Droid", "droid", M::genericAgentCLI, true},
    {K::openhands, "openhands", "OpenHands", "openhands", M::genericAgentCLI, true},
    {K::windsurf, "windsurf", "Windsurf", "windsurf", M::genericAgentCLI, true},
    {K::kiro, "kiro", "Kiro", "kiro", M::genericAgentCLI, true},
    {K::zed, "zed", "Zed Agent", "zed", M::genericAgentCLI, true},
    {K::cline, "cline", "Cline / Roo", "cline", M::genericAgentCLI, true},
    {K::pylonNative, "pylonAgent", "PYLON 原生引擎", "pylon-agent", M::nativeRuntime, true},
    {K::customAgent, "customAgent", "Custom Agent", "custom-agent", M::customCommand, true},
    {K::customAI, "customAI", "Local / Custom AI", "custom-ai", M::openAICompatible, false},
};

} // namespace

TEST(AgentKind, TableInOrderWithItsFixedTexts) {
    // Stops the test on a mismatch, because the loop indexes both lists with the same i and could
    // otherwise read past the end of kAllAgentKinds.
    ASSERT_EQ(kAllAgentKinds.size(), std::size(kKinds));
    for (size_t i = 0; i < std::size(kKinds); ++i) {
        const auto& c = kKinds[i];
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(kAllAgentKinds[i], c.kind);
        EXPECT_EQ(rawValue(c.kind), c.raw);
        // The parse result is an optional, and an empty one is unequal to any kind, so a raw
        // string that fails to parse fails here too.
        EXPECT_EQ(agentKindFrom(c.raw), c.kind);
        EXPECT_EQ(displayName(c.kind), c.displayName);
        EXPECT_EQ(defaultID(c.kind), c.defaultID);
        EXPECT_EQ(defaultMode(c.kind), c.mode);
        EXPECT_EQ(isAgent(c.kind), c.isAgent);
        // The backend name follows raw, not the default ID: for claudeCode it is "claudeCode", not
        // "claude-code".
        EXPECT_EQ(pylon3BackendKind(c.kind), c.raw);
        EXPECT_EQ(interactionMode(c.kind), c.isAgent ? "workspace" : "chat");
        EXPECT_EQ(interactionModeLabel(c.kind), c.isAgent ? "工作区 Agent" : "纯对话 AI");
        EXPECT_EQ(shortModeBadge(c.kind), c.isAgent ? "工作区" : "纯对话");
        EXPECT_FALSE(tagline(c.kind).empty());
    }
}

TEST(AgentKind, TaglinesSpotCheckAndNativeEngineWording) {
    EXPECT_EQ(tagline(K::gemini), "Google Gemini 纯对话（复用本地 CLI 凭证）");
    EXPECT_EQ(tagline(K::customAI), "Ollama / LM Studio / OpenAI 兼容模型");
    std::string_view native = tagline(K::pylonNative);
    for (const char* word : {"BYOK", "Ollama", "MLX"})
        EXPECT_NE(native.find(word), std::string_view::npos) << word;
    // The set compares the text itself, so two kinds sharing a tagline would leave it smaller than
    // the list of kinds.
    std::set<std::string_view> distinct;
    for (auto k : kAllAgentKinds)
        distinct.insert(tagline(k));
    EXPECT_EQ(distinct.size(), kAllAgentKinds.size());
}

TEST(AgentKind, ParsingIsExactAndCaseSensitive) {
    // These are close to real values on purpose: "pylonNative" is the enumerator's name, "claude"
    // and "claude-code" are default IDs, and "codex " and " codex" show that spaces are not
    // trimmed.
    for (const char* bad : {"pylonNative", "PylonAgent", "claude", "Codex", "CODEX", "codex ", " codex", "",
                            "claude-code", "customai"}) {
        EXPECT_EQ(agentKindFrom(bad), std::nullopt) << bad;
    }
}

TEST(AgentAdapterMode, TableInOrderWithLabels) {
    struct Case {
        M mode;
        const char* raw;
        // Null means the exact label is not pinned in the table; nativeRuntime is checked by its
        // beginning and end after the loop.
        const char* label;
    } cases[] = {
        {M::agyStreamJSON, "agyStreamJSON", "Antigravity CLI (stream-json)"},
        {M::codexExec, "codexExec", "Codex CLI (exec --json)"},
        {M::hermesCLI, "hermesCLI", "Hermes CLI (oneshot/resume)"},
        {M::hermesProxy, "hermesProxy", "Hermes HTTP 面板桥接"},
        {M::openCodeServer, "openCodeServer", "OpenCode Server / CLI"},
        {M::claudeStreamJSON, "claudeStreamJSON", "Claude Code CLI (stream-json)"},
        {M::genericAgentCLI, "genericAgentCLI", "标准 Agent CLI (cli-stream)"},
        {M::acpJSONRPC, "acpJSONRPC", "ACP 标准协议 (acp-jsonrpc)"},
        {M::openAICompatible, "openAICompatible", "OpenAI 兼容 API (/v1)"},
        {M::customCommand, "customCommand", "自定义命令行 (pty-generic)"},
        {M::nativeRuntime, "nativeRuntime", nullptr},
    };
    ASSERT_EQ(kAllAgentAdapterModes.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].raw);
        EXPECT_EQ(kAllAgentAdapterModes[i], cases[i].mode);
        EXPECT_EQ(rawValue(cases[i].mode), cases[i].raw);
        EXPECT_EQ(agentAdapterModeFrom(cases[i].raw), cases[i].mode);
        // Building a string or view from a null pointer is undefined, so the row without a label
        // must not reach the comparison.
        if (cases[i].label) {
            EXPECT_EQ(label(cases[i].mode), cases[i].label);
        }
    }
    std::string_view native = label(M::nativeRuntime);
    EXPECT_TRUE(native.starts_with("PYLON 原生引擎 (")) << native;
    EXPECT_TRUE(native.ends_with(")")) << native;
    // Sizes are in bytes. Being longer than the bare frame proves that something stands between
    // the parentheses, whatever its wording.
    EXPECT_GT(native.size(), std::string_view("PYLON 原生引擎 ()").size());
    for (const char* bad : {"AgyStreamJSON", "codexexec", "native", "", "acpJsonRpc"})
        EXPECT_EQ(agentAdapterModeFrom(bad), std::nullopt) << bad;
}

TEST(AgentKindJson, RawValueStringsBothWays) {
    EXPECT_EQ(Json(K::pylonNative), Json("pylonAgent"));
    EXPECT_EQ(Json(M::acpJSONRPC), Json("acpJSONRPC"));
    EXPECT_EQ(Json("claudeAI").get<AgentKind>(), K::claudeAI);
    EXPECT_EQ(Json("hermesProxy").get<AgentAdapterMode>(), M::hermesProxy);
    // An unknown string and a wrong JSON type must both surface as DecodeError. "claude" is a good
    // probe because it is a default ID but no raw value of either enum.
    for (const Json& bad : {Json("claude"), Json(3), Json(true), Json::object()}) {
        EXPECT_THROW(bad.get<AgentKind>(), DecodeError) << bad.dump();
        EXPECT_THROW(bad.get<AgentAdapterMode>(), DecodeError) << bad.dump();
    }
}
