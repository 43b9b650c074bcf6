#pragma once
// The MCP manager sheet's rules, free of any view: the server form's config, the server cards' lines, the
// feedback texts, the tool-test arguments, the built-in server's client snippet and what the exposure
// settings admit on the gateway's HTTP route.
#include "app/presenters/AddAgentRules.hpp"
#include "core/mcp/ZervaMCPModels.hpp"
#include "core/models/ZervaConfig.hpp"
#include "platform/Json.hpp"

#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <vector>

namespace zerva::MCPManagerRules {

struct ServerForm {
    QString name;
    ZervaMCPTransport transport = ZervaMCPTransport::stdio;
    QString command = QStringLiteral("npx");
    QString argsText = QStringLiteral("-y @modelcontextprotocol/server-filesystem ~/code");
    QString httpURL = QStringLiteral("http://127.0.0.1:3001/mcp");
    QString bearerToken;
    bool requiresApproval = true;
    std::vector<EnvRow> envRows;
};

// A name that is not blank after trimming; nothing else is checked before the tools are listed.
bool canSave(const ServerForm& form);
// A new enabled server under `id`: name, command and address trimmed, the token as typed, every field
// filled whatever the transport.
ZervaMCPServerConfig buildServer(const ServerForm& form, const std::string& id);

// "本地 Stdio 进程 · 3 工具".
QString summaryLine(const ZervaMCPServerConfig& server);
// stdio: the command, one space and the arguments joined by spaces; otherwise the address.
QString endpointLine(const ZervaMCPServerConfig& server);
QString toolTooltip(const ZervaMCPToolDescriptor& tool);
// The banner after a preset mount: a failure when the tools could not be listed.
QString mountFeedback(const QString& presetName, const std::optional<std::string>& error);
QString toolOutput(const QString& toolName, const std::string& text);
// The argument object of a tool test: the text's JSON object, else an empty one.
Json toolArguments(const QString& text);

// The eight-line client configuration that starts `zervad --mcp`.
QString clientSnippet(const QString& daemonPath);
// "http://127.0.0.1:<port>/api/mcp".
QString httpLine(int64_t port);
// How a client reaches that route: the pairing token, except where the settings let this machine's
// programs in without it.
QString httpTokenNote(const ZervaMCPServerExposeConfig& expose);
// Who the HTTP route admits under these settings, as the router decides it.
QString admissionNote(const ZervaMCPServerExposeConfig& expose, bool lanNoAuth);
// "开放工具：" and the five tool names.
QString toolsLine();

} // namespace zerva::MCPManagerRules
