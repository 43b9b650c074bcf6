/*
 * Serves the git and checkpoint routes of a workspace folder. handle() picks the method; that
 * method reads its input, refuses bad fields and has the folder rule judge "cwd", all on the
 * caller's thread, and then gives `defer_` a job that does the git work. Jobs act on
 * `folder.resolved`, the folder that was judged, and use `folder.path` only for answers and logs.
 * They own copies of their values, so none depends on this object or the request. The snapshot for
 * an agent on an ssh target is the exception: it is answered without folder check or job.
 */
#include "core/router/WorkspaceGitRoutes.hpp"

#include "core/models/AgentProfile.hpp"
#include "core/router/RequestBody.hpp"
#include "core/router/RouteGroupAnswer.hpp"
#include "core/router/WorkspacePathPolicy.hpp"
#include "core/spaces/SpaceWorkspaceGit.hpp"
#include "core/spaces/WorkspaceCheckpointManager.hpp"
#include "core/storage/ConfigStore.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Text.hpp"

#include <filesystem>

namespace zerva {

namespace {

// What the log lines call a folder: its last component, a trailing "/" ignored.
std::string folderName(const std::string& path) {
    // filename() is empty for a path that ends in "/", so lexicalPath comes first: "/a/b/" is
    // logged as "b".
    return std::filesystem::path(WorkspacePathPolicy::lexicalPath(path)).filename().string();
}

// The fallback stands in only when loose::string finds no value; an empty string in the body is
// kept as sent.
std::string stringOr(const Json& body, std::string_view key, std::string fallback) {
    return loose::string(body, key).value_or(std::move(fallback));
}

std::string trimmedString(const Json& body, std::string_view key) {
    return Text::trim(loose::string(body, key).value_or(""));
}

std::optional<std::string> optionalString(const Json& body, std::string_view key) {
    return loose::string(body, key);
}

// A repository the gateway may not change is the folder rule's refusal (403); a restore that cannot be
// made safe conflicts with the work tree's state (409); every other failure is a bad request.
int checkpointErrorStatus(const WorkspaceCheckpointError& error) {
    switch (error.kind) {
    case WorkspaceCheckpointError::Kind::protectedRepository:
        return 403;
    case WorkspaceCheckpointError::Kind::restoreUnsafe:
        return 409;
    default:
        return 400;
    }
}

// `key` is the body field's name, so the client can tell which of its texts was refused.
HTTPResponseKind nulRefusal(const char* key) {
    return groupFailure(400, std::string(key) + " 不能包含 NUL 字符");
}

void emit(const LogCallback& onLog, PylonLogEntry::Level level, const char* source, std::string message) {
    if (onLog) onLog(PylonLogEntry::make(level, source, std::move(message)));
}

} // namespace

WorkspaceGitRoutes::WorkspaceGitRoutes(std::shared_ptr<ConfigStore> configStore, Defer defer,
                                       LogCallback onLog, GitRunner git)
    : folderRule_(std::move(configStore)), defer_(std::move(defer)), onLog_(std::move(onLog)),
      git_(std::move(git)) {}

std::optional<HTTPResponseKind> WorkspaceGitRoutes::handle(const std::string& path,
                                                           const HTTPRequestData& request,
                                                           const RequestAgent& agent) const {
    const std::string& method = request.method;
    // This is the only route that calls `agent()`; the others answer without resolving a profile.
    if (method == "GET" && path == "/api/workspaces/git") return snapshot(request.query("cwd"), agent());
    if (method == "GET" && path == "/api/workspaces/checkpoints")
        return listCheckpoints(request.query("cwd"));
    // Both GET routes are behind; from here a path counts only with POST. A GET on one of the
    // paths below yields none, which leaves the request to the caller.
    if (method != "POST") return std::nullopt;
    if (path == "/api/workspaces/checkpoints/create") return createCheckpoint(request);
    if (path == "/api/workspaces/checkpoints/restore") return restoreCheckpoint(request);
    if (path == "/api/workspaces/git/commit") return commit(request);
    if (path == "/api/workspaces/git/push") return push(request);
    if (path == "/api/workspaces/git/create-pr") return createPR(request);
    return std::nullopt;
}

std::variant<WorkspaceGitRoutes::CheckedFolder, HTTPResponseKind>
WorkspaceGitRoutes::resolveValidatedWorkspacePath(const std::optional<std::string>& raw) const {
    return folderRule_.resolveValidatedWorkspacePath(raw);
}

HTTPResponseKind WorkspaceGitRoutes::snapshot(const std::optional<std::string>& rawCwd,
                                              const AgentProfile& agent) const {
    // Taken before the transport is looked at, since both branches need it: the ssh answer takes
    // this text unexpanded, the local branch expands "~" and has it judged.
    const std::string folderText = folderRule_.defaultFolderText(rawCwd);
    if (agent.activeRemoteTarget().transport == RemoteTargetProfile::TransportKind::ssh)
        return groupSuccess(SpaceWorkspaceGit::sshWorkspaceAnswer(folderText));
    auto checked = folderRule_.checkExpanded(SessionStore::expandTilde(folderText));
    if (auto* refusal = std::get_if<HTTPResponseKind>(&checked)) return std::move(*refusal);
    const CheckedFolder folder = std::get<CheckedFolder>(checked);
    return defer_([folder, git = git_](std::stop_token) {
        Json answer = SpaceWorkspaceGit::localWorkspaceAnswer(folder.resolved, git);
        // Set after the git answer is built, so it replaces any "cwd" made from the resolved
        // folder with the expanded text.
        answer["cwd"] = folder.path;
        return groupSuccess(std::move(answer));
    });
}

HTTPResponseKind WorkspaceGitRoutes::listCheckpoints(const std::optional<std::string>& rawCwd) const {
    // A GET carries "cwd" in the query; a missing or blank one means the first configured
    // workspace, else "~", as it does for the POST routes.
    auto checked = resolveValidatedWorkspacePath(rawCwd);
    if (auto* refusal = std::get_if<HTTPResponseKind>(&checked)) return std::move(*refusal);
    const CheckedFolder folder = std::get<CheckedFolder>(checked);
    return defer_([folder, git = git_](std::stop_token) {
        Json list = Json::array();
        for (const auto& checkpoint : WorkspaceCheckpointManager::listCheckpoints(folder.resolved, 20, git))
            list.push_back(checkpoint.jsonDict());
        return groupSuccess({{"cwd", folder.path}, {"checkpoints", std::move(list)}});
    });
}

HTTPResponseKind WorkspaceGitRoutes::createCheckpoint(const HTTPRequestData& request) const {
    const Result<Json> body = requestBodyObject(request);
    if (!body) return groupBadBody(body.status());
    auto checked = resolveValidatedWorkspacePath(optionalString(*body, "cwd"));
    if (auto* refusal = std::get_if<HTTPResponseKind>(&checked)) return std::move(*refusal);
    const CheckedFolder folder = std::get<CheckedFolder>(checked);
    // Neither text is trimmed, and a body without them still makes a checkpoint, under these
    // default names.
    std::string agentName = stringOr(*body, "agent_name", "手动快照");
    std::string label = stringOr(*body, "label", "手动保存的工作区快照");
    return defer_([folder, agentName, label, git = git_, onLog = onLog_](std::stop_token) {
        auto created =
            WorkspaceCheckpointManager::createCheckpoint(folder.resolved, agentName, label, false, git);
        if (!created)
            return groupFailure(checkpointErrorStatus(created.error()), created.error().description());
        // Logged only after success and from inside the deferred job, so `onLog` must accept calls
        // from there.
        emit(onLog, PylonLogEntry::Level::info, "Checkpoint",
             "已保存无痕快照 " + created->id + "（" + folderName(folder.path) + "）");
        return groupSuccess({{"checkpoint", created->jsonDict()}});
    });
}

HTTPResponseKind WorkspaceGitRoutes::restoreCheckpoint(const HTTPRequestData& request) const {
    const Result<Json> body = requestBodyObject(request);
    if (!body) return groupBadBody(body.status());
    // "checkpoint_id" wins whenever it is a string, even an empty one.
    std::optional<std::string> rawID = optionalString(*body, "checkpoint_id");
    // "id" is read only when "checkpoint_id" gave nothing: {"checkpoint_id": "", "id": "x"} ends
    // in the 400 below, {"id": " x "} restores "x".
    if (!rawID) rawID = optionalString(*body, "id");
    const std::string id = Text::trim(rawID.value_or(""));
    if (id.empty()) return groupFailure(400, "缺少 checkpoint_id 参数");
    // The id is checked before the folder, so a request wrong in both gets the 400, not the 403.
    auto checked = resolveValidatedWorkspacePath(optionalString(*body, "cwd"));
    if (auto* refusal = std::get_if<HTTPResponseKind>(&checked)) return std::move(*refusal);
    const CheckedFolder folder = std::get<CheckedFolder>(checked);
    return defer_([folder, id, git = git_, onLog = onLog_](std::stop_token) {
        auto restored = WorkspaceCheckpointManager::restoreCheckpoint(folder.resolved, id, git);
        // A restoreUnsafe error reaches the client as 409, so it can tell a work tree conflict
        // from a plain bad request.
        if (!restored)
            return groupFailure(checkpointErrorStatus(restored.error()), restored.error().description());
        emit(onLog, PylonLogEntry::Level::warning, "Checkpoint",
             "已执行时光倒流恢复快照 " + id + "（恢复 " + std::to_string(restored->restoredFilesCount) +
                 " 个文件，清理 " + std::to_string(restored->removedFilesCount) + " 个新增文件）");
        return groupSuccess(restored->jsonDict());
    });
}

HTTPResponseKind WorkspaceGitRoutes::commit(const HTTPRequestData& request) const {
    const Result<Json> body = requestBodyObject(request);
    if (!body) return groupBadBody(body.status());
    const std::string message = trimmedString(*body, "message");
    if (containsNul(message)) return nulRefusal("message");
    auto checked = resolveValidatedWorkspacePath(optionalString(*body, "cwd"));
    if (auto* refusal = std::get_if<HTTPResponseKind>(&checked)) return std::move(*refusal);
    const CheckedFolder folder = std::get<CheckedFolder>(checked);
    return defer_([folder, message, git = git_, onLog = onLog_](std::stop_token) {
        auto result = SpaceWorkspaceGit::commitAll(folder.resolved, message, git);
        // A refusal gives 403 and any other failure 400, with git's output as the text when there
        // is some. Not ok, not refused and no output, for example, gives 400 "Git 提交失败".
        if (!result.ok)
            return groupFailure(result.refused ? 403 : 400,
                                result.output.empty() ? "Git 提交失败" : result.output);
        // The log gets at most the first 60 graphemes of the message; commitAll was given it
        // whole.
        emit(onLog, PylonLogEntry::Level::success, "Git",
             "提交成功 [" + result.commitHash + "]：" + Text::graphemePrefix(message, 60));
        return groupSuccess({{"commit_hash", result.commitHash}, {"output", result.output}});
    });
}

HTTPResponseKind WorkspaceGitRoutes::push(const HTTPRequestData& request) const {
    const Result<Json> body = requestBodyObject(request);
    if (!body) return groupBadBody(body.status());
    auto checked = resolveValidatedWorkspacePath(optionalString(*body, "cwd"));
    if (auto* refusal = std::get_if<HTTPResponseKind>(&checked)) return std::move(*refusal);
    const CheckedFolder folder = std::get<CheckedFolder>(checked);
    // The request names no branch and the call gets only the folder, so which branch goes out is
    // settled when the job runs, not when the request arrives.
    return defer_([folder, git = git_, onLog = onLog_](std::stop_token) {
        auto result = SpaceWorkspaceGit::pushCurrentBranch(folder.resolved, git);
        if (!result.ok)
            return groupFailure(result.refused ? 403 : 400,
                                result.output.empty() ? "Git 推送失败" : result.output);
        emit(onLog, PylonLogEntry::Level::success, "Git", "已推送分支至远端：" + folderName(folder.path));
        return groupSuccess({{"output", result.output}});
    });
}

HTTPResponseKind WorkspaceGitRoutes::createPR(const HTTPRequestData& request) const {
    const Result<Json> body = requestBodyObject(request);
    if (!body) return groupBadBody(body.status());
    const std::string title = trimmedString(*body, "title");
    const std::string text = trimmedString(*body, "body");
    // Title before text, and both before the folder: with a NUL in each, the client hears of
    // "title" only.
    if (containsNul(title)) return nulRefusal("title");
    if (containsNul(text)) return nulRefusal("body");
    auto checked = resolveValidatedWorkspacePath(optionalString(*body, "cwd"));
    if (auto* refusal = std::get_if<HTTPResponseKind>(&checked)) return std::move(*refusal);
    const CheckedFolder folder = std::get<CheckedFolder>(checked);
    return defer_([folder, title, text, git = git_, onLog = onLog_](std::stop_token) {
        auto result = SpaceWorkspaceGit::createDraftPR(folder.resolved, title, text, git);
        // A failure returns before the log line, so the success entry is written only for a draft
        // that was created.
        if (!result.ok)
            return groupFailure(result.refused ? 403 : 400,
                                result.output.empty() ? "创建 Draft PR 失败" : result.output);
        emit(onLog, PylonLogEntry::Level::success, "Git", "已创建 Draft PR：" + result.url);
        return groupSuccess({{"url", result.url}, {"output", result.output}});
    });
}

} // namespace zerva
