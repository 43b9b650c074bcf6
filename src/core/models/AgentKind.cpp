/*
 * Answers lookups on agent kinds and adapter modes from two constant tables, one row per
 * enumerator, using the enumerator's value as the index. The way back from text is a scan over the
 * rows' raw texts, which gives nullopt when none matches. The JSON hooks sit on top of both
 * directions: encoding writes the raw text, decoding runs the scan and turns a miss into a
 * DecodeError. The tables never change, and the returned views point at string literals, so they
 * stay valid for the whole run.
 */
#include "core/models/AgentKind.hpp"

#include <string>

namespace zerva {

namespace {

// The rows below fill these members by position, and four of them share one type, so swapping two
// here would still compile and mix up the texts. raw and defaultID are not interchangeable: Claude
// Code has raw "claudeCode" but the id "claude-code".
struct KindRow {
    std::string_view raw;
    std::string_view displayName;
    std::string_view defaultID;
    AgentAdapterMode defaultMode;
    bool isAgent;
    std::string_view tagline;
};

using M = AgentAdapterMode;

// Indexed by the enum's value; order must match kAllAgentKinds.
constexpr std::array<KindRow, 25> kKindRows = {{
    {"antigravity", "Antigravity", "antigravity", M::agyStreamJSON, true,
     "Google Antigravity 桌面多步 Agent"},
    {"gemini", "Gemini", "gemini", M::agyStreamJSON, false, "Google Gemini 纯对话（复用本地 CLI 凭证）"},
    {"codex", "Codex", "codex", M::codexExec, true, "OpenAI Codex 代码与终端 Agent"},
    {"gpt", "ChatGPT", "gpt", M::codexExec, false, "ChatGPT 纯对话（复用本机登录与模型列表）"},
    {"hermes", "Hermes", "hermes", M::hermesCLI, true, "Hermes Agent 终端与工作区"},
    {"opencode", "OpenCode", "opencode", M::openCodeServer, true, "OpenCode 本地开源编程 Agent"},
    {"claudeCode", "Claude Code", "claude-code", M::claudeStreamJSON, true,
     "Anthropic Claude Code 工程 Agent"},
    {"claudeAI", "Claude", "claude", M::claudeStreamJSON, false, "Claude 纯对话（复用 Claude Code 或 API）"},
    {"cursor", "Cursor CLI", "cursor", M::genericAgentCLI, true, "Cursor 官方终端 Agent（cursor-agent）"},
    {"geminiCLI", "Gemini CLI", "gemini-cli", M::genericAgentCLI, true, "Google 官方开源终端 Gemini CLI"},
    {"aider", "Aider", "aider", M::genericAgentCLI, true, "开源 Git 协作编程 CLI Agent"},
    {"goose", "Goose", "goose", M::genericAgentCLI, true, "Block 开源 MCP 原生本地自动化 Agent"},
    {"copilotCLI", "Copilot CLI", "copilot-cli", M::genericAgentCLI, true, "GitHub Copilot 官方终端 Agent"},
    {"amp", "Amp", "amp", M::genericAgentCLI, true, "Sourcegraph Amp 深度代码库重构 Agent"},
    {"qwenCode", "Qwen Code", "qwen-code", M::genericAgentCLI, true, "通义千问 Qwen Code 终端编程 Agent"},
    {"kimiCLI", "Kimi CLI", "kimi-cli", M::genericAgentCLI, true, "月之暗面 Kimi CLI 终端编程 Agent"},
    {"droid", "Factory Droid", "droid", M::genericAgentCLI, true, "Factory Droid 自主工程 Agent"},
    {"openhands", "OpenHands", "openhands", M::genericAgentCLI, true, "OpenHands 沙箱全自动开发 Agent"},
    {"windsurf", "Windsurf", "windsurf", M::genericAgentCLI, true, "Windsurf Cascade AI IDE 工作区"},
    {"kiro", "Kiro", "kiro", M::genericAgentCLI, true, "AWS Kiro Spec-Driven Agent IDE"},
    {"zed", "Zed Agent", "zed", M::genericAgentCLI, true, "Zed 高性能编辑器 ACP Agent"},
    {"cline", "Cline / Roo", "cline", M::genericAgentCLI, true, "Cline / Roo Code 开源自主编程 Agent"},
    {"pylonAgent", "PYLON 原生引擎", "pylon-agent", M::nativeRuntime, true,
     "PYLON 自研本地编程 Agent · 自带密钥 BYOK / Ollama / MLX 即可驱动"},
    {"customAgent", "Custom Agent", "custom-agent", M::customCommand, true,
     "自定义命令行 / ACP / HTTP Agent"},
    {"customAI", "Local / Custom AI", "custom-ai", M::openAICompatible, false,
     "Ollama / LM Studio / OpenAI 兼容模型"},
}};

struct ModeRow {
    std::string_view raw;
    std::string_view label;
};

// Row order must follow AgentAdapterMode, because row() indexes by the enum's value. The array
// size rejects a surplus row but not a lacking one: the rows after the gap would each answer for
// the wrong mode, and the last would hold empty texts.
constexpr std::array<ModeRow, 11> kModeRows = {{
    {"agyStreamJSON", "Antigravity CLI (stream-json)"},
    {"codexExec", "Codex CLI (exec --json)"},
    {"hermesCLI", "Hermes CLI (oneshot/resume)"},
    {"hermesProxy", "Hermes HTTP 面板桥接"},
    {"openCodeServer", "OpenCode Server / CLI"},
    {"claudeStreamJSON", "Claude Code CLI (stream-json)"},
    {"genericAgentCLI", "标准 Agent CLI (cli-stream)"},
    {"acpJSONRPC", "ACP 标准协议 (acp-jsonrpc)"},
    {"openAICompatible", "OpenAI 兼容 API (/v1)"},
    {"customCommand", "自定义命令行 (pty-generic)"},
    {"nativeRuntime", "PYLON 原生引擎 (Native Agent Loop)"},
}};

// The index is not range-checked, so kind must be a declared enumerator; the last, customAI, has
// the value 24 in a table of 25 rows.
const KindRow& row(AgentKind kind) {
    return kKindRows[static_cast<size_t>(kind)];
}
const ModeRow& row(AgentAdapterMode mode) {
    return kModeRows[static_cast<size_t>(mode)];
}

} // namespace

std::string_view rawValue(AgentKind kind) {
    return row(kind).raw;
}

// Compares raw texts only, not ids or display names: "pylonAgent" gives pylonNative, while
// "claude-code" gives nullopt because that kind's raw text is "claudeCode".
std::optional<AgentKind> agentKindFrom(std::string_view raw) {
    for (AgentKind k : kAllAgentKinds)
        if (row(k).raw == raw) return k;
    return std::nullopt;
}

std::string_view displayName(AgentKind kind) {
    return row(kind).displayName;
}
std::string_view tagline(AgentKind kind) {
    return row(kind).tagline;
}
std::string_view defaultID(AgentKind kind) {
    return row(kind).defaultID;
}
AgentAdapterMode defaultMode(AgentKind kind) {
    return row(kind).defaultMode;
}
bool isAgent(AgentKind kind) {
    return row(kind).isAgent;
}

std::string_view interactionModeFor(bool workspace) {
    return workspace ? "workspace" : "chat";
}
std::string_view interactionModeLabelFor(bool workspace) {
    return workspace ? "工作区 Agent" : "纯对话 AI";
}
std::string_view shortModeBadgeFor(bool workspace) {
    return workspace ? "工作区" : "纯对话";
}

std::string_view interactionMode(AgentKind kind) {
    return interactionModeFor(isAgent(kind));
}
std::string_view interactionModeLabel(AgentKind kind) {
    return interactionModeLabelFor(isAgent(kind));
}
std::string_view shortModeBadge(AgentKind kind) {
    return shortModeBadgeFor(isAgent(kind));
}
std::string_view pylon3BackendKind(AgentKind kind) {
    return rawValue(kind);
}

std::string_view rawValue(AgentAdapterMode mode) {
    return row(mode).raw;
}

std::optional<AgentAdapterMode> agentAdapterModeFrom(std::string_view raw) {
    for (AgentAdapterMode m : kAllAgentAdapterModes)
        if (row(m).raw == raw) return m;
    return std::nullopt;
}

std::string_view label(AgentAdapterMode mode) {
    return row(mode).label;
}

namespace {

// Shared by both from_json functions; `what` only words the errors. With "agent kind", a JSON null
// reports "expected agent kind string, found null", and the text foo reports unknown agent kind
// "foo".
template <typename E, typename Parse> E decodeRaw(const Json& j, const char* what, Parse parse) {
    if (!j.is_string())
        throw DecodeError(std::string("expected ") + what + " string, found " + j.type_name());
    // Borrows the string held in j instead of copying it. The type check has to come first, since
    // get_ref on another type would throw the JSON library's own error rather than a DecodeError.
    const auto& text = j.get_ref<const std::string&>();
    auto value = parse(text);
    if (!value) throw DecodeError(std::string("unknown ") + what + " \"" + text + "\"");
    return *value;
}

} // namespace

void to_json(Json& j, AgentKind kind) {
    j = std::string(rawValue(kind));
}
void from_json(const Json& j, AgentKind& kind) {
    // The assignment runs only once decodeRaw has returned, so a throw leaves kind as it was.
    kind = decodeRaw<AgentKind>(j, "agent kind", agentKindFrom);
}
void to_json(Json& j, AgentAdapterMode mode) {
    j = std::string(rawValue(mode));
}
void from_json(const Json& j, AgentAdapterMode& mode) {
    mode = decodeRaw<AgentAdapterMode>(j, "adapter mode", agentAdapterModeFrom);
}

} // namespace zerva
