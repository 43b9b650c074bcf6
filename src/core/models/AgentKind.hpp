#pragma once
// Which agent product a profile is (AgentKind) and how the gateway drives it (AgentAdapterMode), with
// their fixed texts. Raw values are what files and clients carry; they parse exactly and case-sensitively.
// Everything here is a pure table lookup, safe from any thread.
#include "platform/Json.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace zerva {

enum class AgentKind {
    antigravity,
    gemini,
    codex,
    gpt,
    hermes,
    opencode,
    claudeCode,
    claudeAI,
    cursor,
    geminiCLI,
    aider,
    goose,
    copilotCLI,
    amp,
    qwenCode,
    kimiCLI,
    droid,
    openhands,
    windsurf,
    kiro,
    zed,
    cline,
    pylonNative, // raw value "pylonAgent"
    customAgent,
    customAI,
};

enum class AgentAdapterMode {
    agyStreamJSON,
    codexExec,
    hermesCLI,
    hermesProxy,
    openCodeServer,
    claudeStreamJSON,
    genericAgentCLI,
    acpJSONRPC,
    openAICompatible,
    customCommand,
    nativeRuntime,
};

// Every case in table order (pickers and scanners walk them in this order).
inline constexpr std::array<AgentKind, 25> kAllAgentKinds = {
    AgentKind::antigravity, AgentKind::gemini,    AgentKind::codex,       AgentKind::gpt,
    AgentKind::hermes,      AgentKind::opencode,  AgentKind::claudeCode,  AgentKind::claudeAI,
    AgentKind::cursor,      AgentKind::geminiCLI, AgentKind::aider,       AgentKind::goose,
    AgentKind::copilotCLI,  AgentKind::amp,       AgentKind::qwenCode,    AgentKind::kimiCLI,
    AgentKind::droid,       AgentKind::openhands, AgentKind::windsurf,    AgentKind::kiro,
    AgentKind::zed,         AgentKind::cline,     AgentKind::pylonNative, AgentKind::customAgent,
    AgentKind::customAI,
};

inline constexpr std::array<AgentAdapterMode, 11> kAllAgentAdapterModes = {
    AgentAdapterMode::agyStreamJSON,   AgentAdapterMode::codexExec,      AgentAdapterMode::hermesCLI,
    AgentAdapterMode::hermesProxy,     AgentAdapterMode::openCodeServer, AgentAdapterMode::claudeStreamJSON,
    AgentAdapterMode::genericAgentCLI, AgentAdapterMode::acpJSONRPC,     AgentAdapterMode::openAICompatible,
    AgentAdapterMode::customCommand,   AgentAdapterMode::nativeRuntime,
};

std::string_view rawValue(AgentKind kind);
// Exact, case-sensitive match of the whole text; nullopt for anything else.
std::optional<AgentKind> agentKindFrom(std::string_view raw);

std::string_view displayName(AgentKind kind);
std::string_view tagline(AgentKind kind);
// Id of the built-in profile of this kind ("claude-code", "claude" for claudeAI, ...).
std::string_view defaultID(AgentKind kind);
AgentAdapterMode defaultMode(AgentKind kind);
// Workspace agent (true) or plain chat kind (false).
bool isAgent(AgentKind kind);
std::string_view interactionMode(AgentKind kind);      // "workspace" / "chat"
std::string_view interactionModeLabel(AgentKind kind); // "工作区 Agent" / "纯对话 AI"
std::string_view shortModeBadge(AgentKind kind);       // "工作区" / "纯对话"
// The backend kind reported to the phone app: the raw value.
std::string_view pylon3BackendKind(AgentKind kind);

// The same three texts chosen by a workspace flag (profiles use their own flag, not the kind's).
std::string_view interactionModeFor(bool workspace);
std::string_view interactionModeLabelFor(bool workspace);
std::string_view shortModeBadgeFor(bool workspace);

std::string_view rawValue(AgentAdapterMode mode);
std::optional<AgentAdapterMode> agentAdapterModeFrom(std::string_view raw);
// Text shown in mode pickers.
std::string_view label(AgentAdapterMode mode);

// JSON form: the raw value as a string. Decoding throws DecodeError for a non-string or an unknown value.
void to_json(Json& j, AgentKind kind);
void from_json(const Json& j, AgentKind& kind);
void to_json(Json& j, AgentAdapterMode mode);
void from_json(const Json& j, AgentAdapterMode& mode);

} // namespace zerva
