// One-shot terminal commands ("/api/terminal/exec") and the loopback dev-server preview
// ("/api/preview/<port>/…"). Both answer later: the command or the dev-server request runs on the router's
// blocking-work runner, bounded by its own time limits and stopped when the client goes away. A command's
// folder first passes the workspace folder rule (WorkspaceFolderRule).
#include "core/adapters/LightweightTerminalManager.hpp"
#include "core/adapters/LoopbackOnlyRedirectDelegate.hpp"
#include "core/router/DeferredWorkRunner.hpp"
#include "core/router/RequestBody.hpp"
#include "core/router/WorkspaceFolderRule.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/DecimalInteger.hpp"
#include "platform/Text.hpp"

#include <curl/curl.h>

namespace zerva {

namespace {

// Passed to runShellCommand as its output cap. It applies to terminal commands, not to the preview
// proxy.
constexpr int64_t kTerminalOutputLimit = 48000;
constexpr std::string_view kPreviewPrefix = "/api/preview/";

// Decodes one query name or value. The length comes back through `length`, so a decoded zero byte
// stays in the result instead of ending it. A '+' stays a '+', since curl decodes %XX sequences
// only. For a size of 0 curl measures the text with strlen, so even an empty argument must point
// at terminated memory, as the temporary strings passed below do. If curl returns null, the text
// is used undecoded.
std::string percentDecoded(std::string_view text) {
    int length = 0;
    char* decoded = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length);
    if (!decoded) return std::string(text);
    std::string out(decoded, static_cast<size_t>(length));
    curl_free(decoded);
    return out;
}

} // namespace

// Claims a request by returning a response; nullopt means the path is not handled here. The
// terminal route insists on POST, while the preview takes every method, because the method is
// passed on to the dev server.
std::optional<HTTPResponseKind> ZervaRouter::handleShellRoutes(const std::string& path,
                                                               const HTTPRequestData& request,
                                                               const std::optional<std::string>&,
                                                               const std::optional<std::string>&) {
    if (request.method == "POST" && path == "/api/terminal/exec") return handleTerminalExec(request);
    if (Text::startsWith(path, kPreviewPrefix)) return handlePreview(path, request);
    return std::nullopt;
}

HTTPResponseKind ZervaRouter::handleTerminalExec(const HTTPRequestData& request) {
    const Result<Json> read = requestBodyObject(request);
    if (!read) return badRequestBody(read.status());
    const Json& body = *read;
    auto checked =
        WorkspaceFolderRule(configStore_).resolveValidatedWorkspacePath(loose::string(body, "cwd"));
    // The rule yields either a finished refusal or a checked folder, so the std::get below is
    // reached only when the variant holds the folder.
    if (auto* refusal = std::get_if<HTTPResponseKind>(&checked)) return std::move(*refusal);
    const WorkspaceFolderRule::CheckedFolder folder = std::get<WorkspaceFolderRule::CheckedFolder>(checked);
    std::string command = loose::string(body, "command").value_or("");
    // Only a JSON number counts: 5 gives 5.0 seconds, while "5" as a string or a missing key gives
    // 30.0.
    const Json* timeout = loose::member(body, "timeout_seconds");
    double timeoutSeconds = timeout && timeout->is_number() ? timeout->get<double>() : 30.0;

    LogCallback onLog = hooks().onLog; // not the router: a job must never own what owns its runner
    // The job runs after this method has returned, so it captures copies and not references to the
    // request, the body or the router.
    return blockingWork_->run([command, folder, timeoutSeconds, onLog](std::stop_token stop) {
        // The command runs in the folder the rule judged; the answer names it as the phone wrote it.
        auto result = LightweightTerminalManager::runShellCommand(command, folder.resolved, timeoutSeconds,
                                                                  kTerminalOutputLimit, stop);
        result.cwd = folder.path;
        // The hook may be unset, and calling an empty one would throw. The command is shortened to
        // 60 graphemes, so the log line stays short and no visible character is cut in half.
        if (onLog)
            onLog(PylonLogEntry::make(PylonLogEntry::Level::info, "Terminal",
                                      "执行命令 (" + std::to_string(result.exitCode) +
                                          "): " + Text::graphemePrefix(command, 60)));
        // A command that ran answers 200 even when it failed; the client has to look at the result
        // for the outcome.
        return jsonResponse(200, result.jsonDict());
    });
}

HTTPResponseKind ZervaRouter::handlePreview(const std::string& path, const HTTPRequestData& request) {
    // "/api/preview/3000/app/main.js" leaves "3000/app/main.js": the slash is at 4, the port is
    // 3000 and the subpath becomes "/app/main.js". With "3000" alone, find returns npos, substr
    // takes the whole text and the subpath is "/".
    std::string rest = path.substr(kPreviewPrefix.size());
    size_t slash = rest.find('/');
    std::string portText = rest.substr(0, slash);
    std::optional<int64_t> port = portText.empty() ? std::nullopt : parseDecimalInteger(portText);
    if (!port)
        return jsonResponse(
            400, Json{{"ok", false}, {"error", {{"message", "请提供有效端口，例如 /api/preview/3000/"}}}});
    std::string subpath = slash == std::string::npos ? "/" : "/" + rest.substr(slash + 1);

    // The query is cut from the raw target, still percent-encoded. No '?' leaves it unset, while a
    // bare '?' gives an empty string, so the proxy can tell the two apart. The router's own token
    // is removed before the dev server sees the query.
    std::optional<std::string> query;
    if (size_t mark = request.rawTarget.find('?'); mark != std::string::npos)
        query = withoutPairingToken(request.rawTarget.substr(mark + 1));

    return blockingWork_->run([port = *port, subpath, query, method = request.method,
                               headers = request.headers, body = request.body](std::stop_token stop) {
        auto answer = LightweightTerminalManager::proxyLoopbackDevServer(port, subpath, query, method,
                                                                         headers, body, stop);
        // Counted from the body that is really sent, replacing any value stored under this key. It
        // must happen before the body is moved out below.
        answer.headers["Content-Length"] = std::to_string(answer.body.size());
        // The dev server's status goes on as it is; the reason phrase is always "OK".
        return HTTPResponseKind::buffered(answer.status, "OK", std::move(answer.headers),
                                          std::move(answer.body));
    });
}

// Drops the router's pairing token from a query: with token "abc", "a=1&token=abc&b=2" becomes
// "a=1&b=2". Without a configured token there is nothing to drop, and the query is returned at
// once.
std::string ZervaRouter::withoutPairingToken(const std::string& query) const {
    const std::string token = configStore_->current().pairingToken;
    if (token.empty()) return query;
    std::vector<std::string> kept;
    bool dropped = false;
    for (auto& item : Text::split(query, '&')) {
        size_t eq = item.find('=');
        // Name and value are both compared decoded, so "%74oken=abc" is dropped too. Both must
        // match: a "token" parameter with another value belongs to the previewed app and stays.
        // Kept items keep their original encoding.
        if (eq != std::string::npos && percentDecoded(item.substr(0, eq)) == "token" &&
            percentDecoded(item.substr(eq + 1)) == token) {
            dropped = true;
            continue;
        }
        kept.push_back(std::move(item));
    }
    // When nothing was dropped the original string goes back byte for byte, not a version that was
    // split and joined.
    return dropped ? Text::join(kept, "&") : query;
}

} // namespace zerva
