#pragma once
// One-shot terminal commands (POST "/api/terminal/exec"). The command's folder first passes the workspace
// folder rule and the command runs in the folder that rule resolved.
// Thread rule: handle() from any thread. The folder check runs on the caller's thread; the command runs
// through `defer` (the router's blocking-work runner), bounded by its own time limit and stopped when the
// client goes away, and answers later. Holds no lock of its own.
#include "core/models/PylonLogEntry.hpp"
#include "core/router/DeferredWorkRunner.hpp"
#include "core/router/HTTPRequestData.hpp"
#include "core/router/HTTPResponseKind.hpp"
#include "core/router/WorkspaceFolderRule.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zerva {

class ConfigStore;

class TerminalRoutes {
public:
    // Runs the blocking part of a route and answers with its result later.
    using Defer = std::function<HTTPResponseKind(DeferredWorkRunner::Work)>;

    // `configStore` must not be null. `onLog` may be empty; it is called from the deferred job, so it
    // must not own the runner behind `defer`.
    TerminalRoutes(std::shared_ptr<ConfigStore> configStore, Defer defer, LogCallback onLog);

    // The answer of the terminal route, or none for any other method and path.
    std::optional<HTTPResponseKind> handle(const std::string& path, const HTTPRequestData& request) const;

private:
    HTTPResponseKind exec(const HTTPRequestData& request) const;

    const WorkspaceFolderRule folderRule_;
    const Defer defer_;
    const LogCallback onLog_;
};

} // namespace zerva
