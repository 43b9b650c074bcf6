#pragma once
// The add-agent sheet's rules, free of any view: the templates' filter and icon kinds, the custom agent
// form (protocol changes, when it may be submitted, what it hands the view model), the sample manifest
// and the checks a manifest text passes before it is imported. The word splitting and environment rows
// serve the MCP server form as well.
#include "core/adapters/AgentAdapterManifest.hpp"
#include "core/models/AgentKind.hpp"
#include "core/models/AgentProfile.hpp"

#include <QString>
#include <QVariantList>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

// One editable environment row: its id is fixed when it is added.
struct EnvRow {
    QString id;
    QString key;
    QString value;
    bool operator==(const EnvRow&) const = default;
};

namespace AddAgentRules {

// Whole lower-cased ids only ("claude" and "CLAUDE" are Claude Code, "claude-x" is nothing).
std::optional<AgentKind> matchedKind(std::string_view manifestID);
// The query trimmed and lower-cased; empty passes all, else a substring of the lower-cased name, id,
// tagline or the driver's raw value.
bool passesFilter(const AgentAdapterManifest& manifest, const QString& filter);
// The configured agent of a manifest: the first whose id, or manifest id, equals the manifest id ignoring
// case; null for none.
const AgentProfile* configuredAgent(const std::vector<AgentProfile>& agents, const AgentAdapterManifest& manifest);

// Cut at every run of white space (Unicode included); no quoting, no empty words.
std::vector<std::string> splitWords(const QString& text);
// Rows with a key that is not blank after trimming, the trimmed key to the value as typed; a later row
// wins over an earlier one of the same key.
std::map<std::string, std::string> environment(const std::vector<EnvRow>& rows);
QVariantList rowsForQml(const std::vector<EnvRow>& rows);
void setRowField(std::vector<EnvRow>& rows, const QString& id, bool key, const QString& text);

// The four protocols of the custom form, in picker order, with their labels.
struct ProtocolChoice {
    AgentAdapterMode mode;
    const char* label;
};
const std::vector<ProtocolChoice>& protocols();

struct CustomForm {
    QString name;
    bool supportsWorkspaces = true;
    AgentAdapterMode mode = AgentAdapterMode::acpJSONRPC;
    QString binaryPath;
    QString argsTemplateText = QStringLiteral("acp");
    QString commandTemplate;
    QString endpointURL = QStringLiteral("http://127.0.0.1:1234/v1");
    QString apiKey;
    QString defaultModel;
    std::vector<EnvRow> envPairs;
};

// A protocol the user picked: "acp" for an empty ACP template, the CLI template for "acp" or an empty
// one, workspaces off for the OpenAI-compatible protocol.
void changeMode(CustomForm& form, AgentAdapterMode mode);
// A name, and the field the protocol needs (a shell template or a command path for the shell mode).
bool canSubmit(const CustomForm& form);

// What "添加并启用" hands the view model.
struct CustomAgentCall {
    std::string name;
    AgentKind kind = AgentKind::customAgent;
    AgentAdapterMode mode = AgentAdapterMode::acpJSONRPC;
    std::string binaryPath;
    std::optional<std::vector<std::string>> argsTemplate; // none for the shell and OpenAI modes
    std::optional<std::map<std::string, std::string>> env; // none when empty
    std::string endpoint, apiKey, command, model;
    bool operator==(const CustomAgentCall&) const = default;
};
CustomAgentCall customCall(const CustomForm& form);

// The import editor's first text: a complete manifest, so it imports as it stands.
QString sampleManifest();
// Manifest texts beyond this many bytes are refused before they are read.
inline constexpr qsizetype kMaxManifestBytes = 1024 * 1024;
// The refusal of a text over kMaxManifestBytes.
QString tooLargeRefusal();
// Why a manifest text is refused before it reaches the manifest decoder: too large, or control
// characters in the text or in any decoded string. None when it may be imported.
std::optional<QString> importRefusal(const QString& text);

} // namespace AddAgentRules
} // namespace zerva
