/*
 * Turns the server form, stored server configs and exposure settings into a config to save, a JSON
 * argument object or text to show. These are free functions without state of their own: callers
 * pass in what they hold and store or display the result. Text crosses between QString and the
 * UTF-8 strings of the core here, through qs in one direction and toStdString or toUtf8 in the
 * other.
 */
#include "app/presenters/MCPManagerRules.hpp"

#include "platform/Text.hpp"

namespace zerva::MCPManagerRules {
namespace {

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

bool canSave(const ServerForm& form) {
    return !form.name.trimmed().isEmpty();
}

ZervaMCPServerConfig buildServer(const ServerForm& form, const std::string& id) {
    ZervaMCPServerConfig server;
    server.id = id;
    server.name = form.name.trimmed().toStdString();
    server.transport = form.transport;
    server.enabled = true;
    server.command = form.command.trimmed().toStdString();
    server.arguments = AddAgentRules::splitWords(form.argsText);
    server.env = AddAgentRules::environment(form.envRows);
    server.url = form.httpURL.trimmed().toStdString();
    server.bearerToken = form.bearerToken.toStdString();
    server.requiresApproval = form.requiresApproval;
    return server;
}

QString summaryLine(const ZervaMCPServerConfig& server) {
    // Counts the cached tool list, so the line needs no connection to the server; three cached
    // tools give the label followed by " · 3 工具".
    return qs(label(server.transport)) + QStringLiteral(" · ") + QString::number(server.cachedTools.size()) +
           QStringLiteral(" 工具");
}

QString endpointLine(const ZervaMCPServerConfig& server) {
    if (server.transport != ZervaMCPTransport::stdio) return qs(server.url);
    return qs(server.command) + QLatin1Char(' ') + qs(Text::join(server.arguments, " "));
}

QString toolTooltip(const ZervaMCPToolDescriptor& tool) {
    if (!tool.description.empty()) return qs(tool.description);
    return QStringLiteral("点击测试调用 ") + qs(tool.name);
}

QString mountFeedback(const QString& presetName, const std::optional<std::string>& error) {
    // Both texts begin with "已挂载": an error means that listing the tools failed, not that the
    // mount was undone, so it is added in brackets.
    if (!error) return QStringLiteral("已挂载 ") + presetName;
    return QStringLiteral("已挂载 ") + presetName + QStringLiteral("（工具同步失败：") + qs(*error) +
           QStringLiteral("）");
}

QString toolOutput(const QString& toolName, const std::string& text) {
    return QLatin1Char('[') + toolName + QStringLiteral("]\n") + qs(text);
}

Json toolArguments(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    // The view borrows the bytes, so they sit in a named local that outlives the parse.
    std::optional<Json> parsed = loose::parse(std::string_view(bytes.constData(), bytes.size()));
    // Valid JSON of another kind, such as [1] or 3, is treated like text that does not parse: the
    // test then runs with {}.
    if (parsed && parsed->is_object()) return *parsed;
    return Json::object();
}

QString clientSnippet(const QString& daemonPath) {
    // dump() writes the path as a JSON string, quotes and backslashes escaped.
    const QString command = qs(Json(daemonPath.toStdString()).dump());
    // The template puts no quotes around the command because the dumped string brings its own:
    // /opt/zervad arrives as "/opt/zervad".
    return QStringLiteral("{\n"
                          "  \"mcpServers\": {\n"
                          "    \"zerva\": {\n"
                          "      \"command\": ") +
           command +
           QStringLiteral(",\n"
                          "      \"args\": [\"--mcp\"]\n"
                          "    }\n"
                          "  }\n"
                          "}");
}

QString httpLine(int64_t port) {
    return QStringLiteral("http://127.0.0.1:") + QString::number(port) + QStringLiteral("/api/mcp");
}

QString httpTokenNote(const ZervaMCPServerExposeConfig& expose) {
    if (expose.requireAuth)
        return QStringLiteral("HTTP 入口需配对令牌：请求头 `Authorization: Bearer <配对令牌>`");
    return QStringLiteral("本机程序可免令牌；浏览器网页与其他设备仍需请求头 `Authorization: Bearer <配对令牌>`");
}

QString admissionNote(const ZervaMCPServerExposeConfig& expose, bool lanNoAuth) {
    // A closed route refuses everyone, so neither requireAuth nor lanNoAuth is looked at in this
    // case.
    if (!expose.enabled)
        return QStringLiteral("HTTP `/api/mcp` 已关闭，所有请求都被拒绝；`zervad --mcp` 由本机客户端自行启动，"
                              "不受此开关控制。");
    QString note =
        expose.requireAuth
            ? QStringLiteral("HTTP `/api/mcp` 的每个请求都需携带配对令牌（`Authorization: Bearer` 或 `?token=`）。")
            : QStringLiteral("本机程序（对端为 127.0.0.1 / ::1、未经代理转发、`Host` 为本机地址且不带 `Origin` 头）"
                             "可免令牌调用 HTTP `/api/mcp`；浏览器网页与其他设备仍需配对令牌。");
    // Added after either sentence above, since lanNoAuth is a separate setting from requireAuth.
    if (lanNoAuth)
        note += QStringLiteral("局域网免鉴权已开启：局域网内直连、`Host` 为本机且不带 `Origin` 头的设备也无需令牌。");
    return note;
}

QString toolsLine() {
    QStringList names;
    for (const std::string& name : ZervaMCPServerExposeConfig::allToolNames()) names << qs(name);
    return QStringLiteral("开放工具：") + names.join(QStringLiteral(" · "));
}

} // namespace zerva::MCPManagerRules
