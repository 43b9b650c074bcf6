#pragma once
// AgentAdapterManifest: the declarative description of a command-line agent the gateway has no dedicated
// driver for (executables, version arguments, argument templates, stream format, models, environment).
// An immutable value once built; every operation is pure and may run on any thread.
//
// Stored form (to_json / from_json, camelCase): every key required except resumeArgsTemplate,
// acpCommandArgs, authHintCommand and homepageURL; a missing key, a wrong type or an unknown driver throws
// DecodeError naming the key. API form (jsonDict, snake_case): the optional keys appear only when present.
#include "core/models/AgentKind.hpp"
#include "core/models/AgentProfile.hpp"
#include "platform/Json.hpp"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

enum class AgentDriverKind { cliStream, acpJSONRPC, ptyGeneric };

inline constexpr std::array<AgentDriverKind, 3> kAllAgentDriverKinds = {
    AgentDriverKind::cliStream, AgentDriverKind::acpJSONRPC, AgentDriverKind::ptyGeneric};

std::string_view rawValue(AgentDriverKind kind);
// Exact, case-sensitive raw value ("cli-stream", "acp-jsonrpc", "pty-generic"); nullopt for anything else.
std::optional<AgentDriverKind> agentDriverKindFrom(std::string_view raw);
std::string_view label(AgentDriverKind kind);
// genericAgentCLI, acpJSONRPC and customCommand respectively.
AgentAdapterMode adapterMode(AgentDriverKind kind);

struct AgentAdapterManifest {
    std::string id;
    std::string name;
    std::string tagline;
    AgentDriverKind driver = AgentDriverKind::cliStream;
    std::vector<std::string> binaries; // preferred first
    std::vector<std::string> versionArgs;
    std::vector<std::string> argsTemplate;
    std::optional<std::vector<std::string>> resumeArgsTemplate;
    std::optional<std::vector<std::string>> acpCommandArgs;
    std::string streamFormat;
    std::vector<std::string> defaultModels; // the first is the default model
    std::optional<std::string> authHintCommand;
    std::optional<std::string> homepageURL;
    std::map<std::string, std::string> env;
    bool supportsWorkspaces = true;
    std::string source; // "builtin", "imported" or "user"

    // The argument list of one turn. The resume template is used when `sessionID` is non-empty and the
    // manifest has one. "--model"/"-m" followed by an element that is exactly "{{model}}" is dropped as a
    // pair when the model is blank or "default". Placeholders ({{prompt}}, {prompt}, {{model}}, {{cwd}},
    // {{session_id}}) are replaced in one pass over each template element: substituted values are never
    // scanned again, so a prompt that contains "{{cwd}}" reaches the agent as written. Never splits or joins
    // elements.
    std::vector<std::string> renderArguments(std::string_view prompt, std::string_view model,
                                             std::string_view cwd,
                                             const std::optional<std::string>& sessionID) const;

    // A new customAgent profile made from this manifest, enabled exactly when `detected`. The adapter mode
    // follows the driver (and, for cli-stream, the stream format); placeholders in the command and argument
    // templates are left for the drivers to fill per turn.
    AgentProfile toAgentProfile(const std::string& binaryPath, bool detected) const;

    Json jsonDict() const;

    bool operator==(const AgentAdapterManifest&) const = default;
};

void to_json(Json& j, const AgentAdapterManifest& m);
void from_json(const Json& j, AgentAdapterManifest& m);

} // namespace zerva
