#pragma once
// The worktree lane routes: list a repository's working trees, create a lane, dry-merge a lane, merge it
// into the repository's current branch and remove it. Every "cwd" first passes the workspace folder rule
// and the operation acts on the folder that rule resolved; a lane path is accepted only when the
// repository itself lists it as one of its lanes (WorktreeManager decides).
// Thread rule: handle() from any thread. The folder check runs on the caller's thread; the git work runs
// through `defer` (the router's blocking-work runner) and answers later. Holds no lock of its own.
#include "core/models/PylonLogEntry.hpp"
#include "core/router/DeferredWorkRunner.hpp"
#include "core/router/HTTPRequestData.hpp"
#include "core/router/HTTPResponseKind.hpp"
#include "core/router/WorkspaceFolderRule.hpp"
#include "core/spaces/GitRunner.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zerva {

class ConfigStore;

class WorktreeRoutes {
public:
    // Runs the blocking part of a route and answers with its result later.
    using Defer = std::function<HTTPResponseKind(DeferredWorkRunner::Work)>;

    // `configStore` must not be null. `onLog` may be empty; it is called from the deferred jobs, so it
    // must not own the runner behind `defer`.
    WorktreeRoutes(std::shared_ptr<ConfigStore> configStore, Defer defer, LogCallback onLog,
                   GitRunner git = GitRunner());

    // The answer of one of the five routes, or none for any other method and path.
    std::optional<HTTPResponseKind> handle(const std::string& path, const HTTPRequestData& request) const;

private:
    HTTPResponseKind list(const HTTPRequestData& request) const;
    HTTPResponseKind create(const HTTPRequestData& request) const;
    HTTPResponseKind checkConflicts(const HTTPRequestData& request) const;
    HTTPResponseKind merge(const HTTPRequestData& request) const;
    HTTPResponseKind remove(const HTTPRequestData& request) const;

    const WorkspaceFolderRule folderRule_;
    const Defer defer_;
    const LogCallback onLog_;
    const GitRunner git_;
};

} // namespace zerva
