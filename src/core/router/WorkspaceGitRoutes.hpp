#pragma once
// The workspace git and checkpoint routes: a folder's git state (status, diff, review, checkpoints),
// hidden checkpoints taken and restored, commit everything, push the current branch, open a draft pull
// request. Every folder first passes resolveValidatedWorkspacePath, and the operation then acts on the
// folder that rule resolved, never on the text it was given; the repository's top folder, where git really
// acts, is judged by GitScope in the operations (403 when refused), and a restore that cannot be made
// safe answers 409 without changing anything.
// Thread rule: handle() from any thread. The folder checks run on the caller's thread; the git work runs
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
#include <variant>

namespace zerva {

class ConfigStore;
struct AgentProfile;

class WorkspaceGitRoutes {
public:
    // Runs the blocking part of a route and answers with its result later.
    using Defer = std::function<HTTPResponseKind(DeferredWorkRunner::Work)>;
    // The agent of the snapshot route (its target chosen by the request); called only for that route.
    using RequestAgent = std::function<AgentProfile()>;

    // `configStore` must not be null. `onLog` may be empty (nothing is logged); it is called from the
    // deferred jobs, so it must not own the runner behind `defer`.
    WorkspaceGitRoutes(std::shared_ptr<ConfigStore> configStore, Defer defer, LogCallback onLog,
                       GitRunner git = GitRunner());

    // The answer of one of the seven routes, or none for any other method and path.
    std::optional<HTTPResponseKind> handle(const std::string& path, const HTTPRequestData& request,
                                           const RequestAgent& agent) const;

    using CheckedFolder = WorkspaceFolderRule::CheckedFolder;
    // The folder rule (WorkspaceFolderRule) over this group's configuration.
    std::variant<CheckedFolder, HTTPResponseKind>
    resolveValidatedWorkspacePath(const std::optional<std::string>& raw) const;

private:
    HTTPResponseKind snapshot(const std::optional<std::string>& rawCwd, const AgentProfile& agent) const;
    HTTPResponseKind listCheckpoints(const std::optional<std::string>& rawCwd) const;
    HTTPResponseKind createCheckpoint(const HTTPRequestData& request) const;
    HTTPResponseKind restoreCheckpoint(const HTTPRequestData& request) const;
    HTTPResponseKind commit(const HTTPRequestData& request) const;
    HTTPResponseKind push(const HTTPRequestData& request) const;
    HTTPResponseKind createPR(const HTTPRequestData& request) const;

    const WorkspaceFolderRule folderRule_;
    const Defer defer_;
    const LogCallback onLog_;
    const GitRunner git_;
};

} // namespace zerva
