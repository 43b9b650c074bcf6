/*
 * Answers the worktree requests: list, create, conflict check, merge and remove. A handler checks
 * its input on the caller's thread, for a POST first the body and then the folder, and answers
 * refusals at once. What remains goes to defer_ as a job that calls WorktreeManager and turns the
 * result into an answer. Jobs capture copies of the folder, the texts, the git runner and, where
 * they log, the callback, but neither `this` nor the request, so they may run after both are gone.
 */
#include "core/router/WorktreeRoutes.hpp"

#include "core/router/RequestBody.hpp"
#include "core/router/RouteGroupAnswer.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/spaces/WorktreeManager.hpp"
#include "platform/Text.hpp"

namespace zerva {

namespace {

using CheckedFolder = WorkspaceFolderRule::CheckedFolder;

// An absent value and one of only blanks both come back empty, so a caller needs a single test.
std::string trimmedString(const Json& body, std::string_view key) {
    return Text::trim(loose::string(body, key).value_or(""));
}

// An unset callback is skipped here, so the jobs need no test of their own.
void emit(const LogCallback& onLog, PylonLogEntry::Level level, std::string message) {
    if (onLog) onLog(PylonLogEntry::make(level, "Worktree", std::move(message)));
}

// The last component of a path as written, trailing "/" ignored.
std::string lastComponent(std::string path) {
    // "/repo/lanes/fix//" gives "fix", while the length test keeps "/" from shrinking to nothing.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    size_t slash = path.rfind('/');
    return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// A repository the gateway may not change is the folder rule's refusal (403).
HTTPResponseKind laneFailure(const WorktreeError& error) {
    // Other worktree errors are answered with 400; both carry the error's own description.
    return groupFailure(error.kind == WorktreeError::Kind::protectedRepository ? 403 : 400,
                        error.description());
}

// A C string ends at its first NUL, so text handed on to a command could arrive cut short. The
// answer names the field at fault.
HTTPResponseKind nulRefusal(const char* key) {
    return groupFailure(400, std::string(key) + " 不能包含 NUL 字符");
}

// A whole-body answer that already carries "ok".
HTTPResponseKind bodyAnswer(const Json& dict) {
    return ZervaRouter::jsonResponse(200, dict);
}

struct LaneRequest {
    Json body;
    CheckedFolder folder;
};

// A POST's object body and its validated "cwd", or the answer that refuses them.
std::variant<HTTPResponseKind, LaneRequest> readLaneRequest(const WorkspaceFolderRule& rule,
                                                            const HTTPRequestData& request) {
    Result<Json> body = requestBodyObject(request);
    if (!body) return groupBadBody(body.status());
    // A missing "cwd" goes to the rule as none, so the rule decides how that is answered.
    auto checked = rule.resolveValidatedWorkspacePath(loose::string(*body, "cwd"));
    if (auto* refusal = std::get_if<HTTPResponseKind>(&checked)) return std::move(*refusal);
    // The body is moved only after "cwd" has been read from it; the order of these two steps must
    // stay.
    return LaneRequest{std::move(*body), std::get<CheckedFolder>(checked)};
}

} // namespace

WorktreeRoutes::WorktreeRoutes(std::shared_ptr<ConfigStore> configStore, Defer defer, LogCallback onLog,
                               GitRunner git)
    : folderRule_(std::move(configStore)), defer_(std::move(defer)), onLog_(std::move(onLog)),
      git_(std::move(git)) {}

// None means the request is not one of these five routes, so the caller can try elsewhere. A known
// path with the wrong method also gives none, not an error.
std::optional<HTTPResponseKind> WorktreeRoutes::handle(const std::string& path,
                                                       const HTTPRequestData& request) const {
    const std::string& method = request.method;
    if (method == "GET" && path == "/api/workspaces/worktrees") return list(request);
    if (method != "POST") return std::nullopt;
    if (path == "/api/workspaces/worktrees/create") return create(request);
    if (path == "/api/workspaces/worktrees/check-conflicts") return checkConflicts(request);
    if (path == "/api/workspaces/worktrees/merge") return merge(request);
    if (path == "/api/workspaces/worktrees/remove") return remove(request);
    return std::nullopt;
}

HTTPResponseKind WorktreeRoutes::list(const HTTPRequestData& request) const {
    auto checked = folderRule_.resolveValidatedWorkspacePath(request.query("cwd"));
    if (auto* refusal = std::get_if<HTTPResponseKind>(&checked)) return std::move(*refusal);
    // A copy, because the job may run after `checked` has gone out of scope.
    const CheckedFolder folder = std::get<CheckedFolder>(checked);
    return defer_([folder, git = git_](std::stop_token) {
        // Starts as an array, so a folder without worktrees answers with an empty list and not
        // with null.
        Json lanes = Json::array();
        for (const auto& lane : WorktreeManager::listWorktrees(folder.resolved, std::nullopt, git))
            lanes.push_back(lane.jsonDict());
        return groupSuccess({{"cwd", folder.path}, {"worktrees", std::move(lanes)}});
    });
}

HTTPResponseKind WorktreeRoutes::create(const HTTPRequestData& request) const {
    auto parsed = readLaneRequest(folderRule_, request);
    if (auto* refusal = std::get_if<HTTPResponseKind>(&parsed)) return std::move(*refusal);
    const Json& body = std::get<LaneRequest>(parsed).body;
    const CheckedFolder folder = std::get<LaneRequest>(parsed).folder; // copied into the deferred work
    std::string name = trimmedString(body, "name");
    // Stays none when absent, so createWorktree can tell a missing base from an empty one.
    std::optional<std::string> baseRef = loose::string(body, "base_ref");
    // Tested before defer_, so bad input gets its answer without taking up a blocking job.
    if (baseRef && containsNul(*baseRef)) return nulRefusal("base_ref");
    return defer_([folder, name, baseRef, git = git_, onLog = onLog_](std::stop_token) {
        auto lane = WorktreeManager::createWorktree(folder.resolved, name, baseRef, std::nullopt, git);
        if (!lane) return laneFailure(lane.error());
        emit(onLog, PylonLogEntry::Level::success, "已创建隔离车道 " + lane->branch + " → " + lane->path);
        return groupSuccess({{"worktree", lane->jsonDict()}});
    });
}

HTTPResponseKind WorktreeRoutes::checkConflicts(const HTTPRequestData& request) const {
    auto parsed = readLaneRequest(folderRule_, request);
    if (auto* refusal = std::get_if<HTTPResponseKind>(&parsed)) return std::move(*refusal);
    const Json& body = std::get<LaneRequest>(parsed).body;
    const CheckedFolder folder = std::get<LaneRequest>(parsed).folder; // copied into the deferred work
    std::string lanePath = trimmedString(body, "worktree_path");
    // Refused here, before any git work is queued.
    if (lanePath.empty()) return groupFailure(400, "缺少 worktree_path");
    return defer_([folder, lanePath, git = git_](std::stop_token) {
        auto check = WorktreeManager::checkMergeConflicts(folder.resolved, lanePath, git);
        if (!check) return laneFailure(check.error());
        return bodyAnswer(check->jsonDict());
    });
}

HTTPResponseKind WorktreeRoutes::merge(const HTTPRequestData& request) const {
    auto parsed = readLaneRequest(folderRule_, request);
    if (auto* refusal = std::get_if<HTTPResponseKind>(&parsed)) return std::move(*refusal);
    const Json& body = std::get<LaneRequest>(parsed).body;
    const CheckedFolder folder = std::get<LaneRequest>(parsed).folder; // copied into the deferred work
    std::string lanePath = trimmedString(body, "worktree_path");
    // An absent message becomes empty text; mergeAndCleanup gets no separate sign that it was
    // missing.
    std::string message = loose::string(body, "commit_message").value_or("");
    if (containsNul(message)) return nulRefusal("commit_message");
    // Removing the lane is the default: a body that yields no boolean for "delete_after_merge"
    // acts as true, so a client that wants to keep the lane must send false.
    const bool deleteAfterMerge = bodyBoolean(body, "delete_after_merge").value_or(true);
    return defer_([folder, lanePath, message, deleteAfterMerge, git = git_, onLog = onLog_](std::stop_token) {
        auto merged =
            WorktreeManager::mergeAndCleanup(folder.resolved, lanePath, message, deleteAfterMerge, git);
        // A failed merge returns here, so the success line below is written only after
        // mergeAndCleanup has succeeded.
        if (!merged) return laneFailure(merged.error());
        emit(onLog, PylonLogEntry::Level::success,
             "已合并车道 " + merged->mergedBranch + " → " + merged->targetBranch);
        return bodyAnswer(merged->jsonDict());
    });
}

HTTPResponseKind WorktreeRoutes::remove(const HTTPRequestData& request) const {
    auto parsed = readLaneRequest(folderRule_, request);
    if (auto* refusal = std::get_if<HTTPResponseKind>(&parsed)) return std::move(*refusal);
    const Json& body = std::get<LaneRequest>(parsed).body;
    const CheckedFolder folder = std::get<LaneRequest>(parsed).folder; // copied into the deferred work
    std::string lanePath = trimmedString(body, "worktree_path");
    return defer_([folder, lanePath, git = git_, onLog = onLog_](std::stop_token) {
        auto removed = WorktreeManager::removeWorktree(folder.resolved, lanePath, true, git);
        if (!removed) return laneFailure(removed.error());
        // Logs just the last part of the path as the request wrote it, not a resolved form.
        emit(onLog, PylonLogEntry::Level::info, "已清理并行车道：" + lastComponent(lanePath));
        return groupSuccess({});
    });
}

} // namespace zerva
