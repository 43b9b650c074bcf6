/*
 * Runs one shell command per POST and answers with its result as JSON. exec() reads the body and
 * passes "cwd" through the folder rule on the caller's thread, so a bad body or a refused folder
 * is answered before any job exists. Only then does the deferred job run the command, write the
 * log line and build the answer. It owns copies of what it needs, so the request may be gone by
 * then.
 */
#include "core/router/TerminalRoutes.hpp"

#include "core/adapters/LightweightTerminalManager.hpp"
#include "core/router/RequestBody.hpp"
#include "core/router/ZervaRouter.hpp"
#include "platform/Text.hpp"

#include <utility>

namespace zerva {
namespace {

constexpr int64_t kTerminalOutputLimit = 48000;

} // namespace

TerminalRoutes::TerminalRoutes(std::shared_ptr<ConfigStore> configStore, Defer defer, LogCallback onLog)
    : folderRule_(std::move(configStore)), defer_(std::move(defer)), onLog_(std::move(onLog)) {}

std::optional<HTTPResponseKind> TerminalRoutes::handle(const std::string& path,
                                                       const HTTPRequestData& request) const {
    if (request.method == "POST" && path == "/api/terminal/exec") return exec(request);
    return std::nullopt;
}

HTTPResponseKind TerminalRoutes::exec(const HTTPRequestData& request) const {
    const Result<Json> read = requestBodyObject(request);
    if (!read) return badRequestBody(read.status());
    const Json& body = *read;
    auto checked = folderRule_.resolveValidatedWorkspacePath(loose::string(body, "cwd"));
    if (auto* refusal = std::get_if<HTTPResponseKind>(&checked)) return std::move(*refusal);
    const WorkspaceFolderRule::CheckedFolder folder = std::get<WorkspaceFolderRule::CheckedFolder>(checked);
    std::string command = loose::string(body, "command").value_or("");
    const Json* timeout = loose::member(body, "timeout_seconds");
    // A JSON number is taken as it is; a missing value or any other type, such as the text "10",
    // gives 30 seconds.
    double timeoutSeconds = timeout && timeout->is_number() ? timeout->get<double>() : 30.0;

    return defer_([command, folder, timeoutSeconds, onLog = onLog_](std::stop_token stop) {
        // The command runs in the folder the rule judged; the answer names it as the phone wrote it.
        auto result = LightweightTerminalManager::runShellCommand(command, folder.resolved, timeoutSeconds,
                                                                  kTerminalOutputLimit, stop);
        result.cwd = folder.path;
        if (onLog)
            onLog(PylonLogEntry::make(PylonLogEntry::Level::info, "Terminal",
                                      "执行命令 (" + std::to_string(result.exitCode) +
                                          "): " + Text::graphemePrefix(command, 60)));
        // The HTTP status is 200 whatever the exit code, so a command that ran and failed is not
        // an HTTP error.
        return ZervaRouter::jsonResponse(200, result.jsonDict());
    });
}

} // namespace zerva
