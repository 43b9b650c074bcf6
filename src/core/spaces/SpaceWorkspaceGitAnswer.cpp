// The bodies the workspace git route answers with, built from the snapshot, diff, review and checkpoints.
#include "core/spaces/SpaceWorkspaceGit.hpp"
#include "core/spaces/WorkspaceCheckpointManager.hpp"

namespace zerva::SpaceWorkspaceGit {

namespace {

// Both answers without a repository share this shape: "ok" stays true and the git fields are
// empty. The keys "files", "review_summary" and "checkpoints" are absent here, so a reader must
// not count on them while "is_git" is false.
Json notGitAnswer(const std::string& cwd) {
    return {{"ok", true},         {"cwd", cwd},      {"is_git", false},  {"branch", ""},
            {"status_short", ""}, {"diff_stat", ""}, {"diff_patch", ""}, {"untracked_files", Json::array()}};
}

} // namespace

Json sshWorkspaceAnswer(const std::string& folderText) {
    Json answer = notGitAnswer(folderText);
    answer["note"] = "SSH 远端目标暂不支持直接拉取 Git Diff";
    return answer;
}

Json localWorkspaceAnswer(const std::string& path, const GitRunner& git) {
    // An empty snapshot is what decides that the path gets the non-repository answer, so it comes
    // before the other git reads.
    auto snap = snapshot(path, git);
    if (!snap) return notGitAnswer(path);
    // A diff that cannot be had becomes an empty string and the rest of the answer still goes out.
    const std::string patch = diffPatch(path, 240, git).value_or("");
    const ReviewSummary review = detailedReview(path, 40, 120, git);
    Json files = Json::array();
    for (const auto& item : review.files)
        files.push_back(item.jsonDict());
    Json checkpoints = Json::array();
    // At most 15, newest first.
    for (const auto& c : WorkspaceCheckpointManager::listCheckpoints(path, 15, git))
        checkpoints.push_back(c.jsonDict());
    return {{"ok", true},
            {"cwd", path},
            {"is_git", true},
            {"branch", snap->branch},
            {"status_short", snap->statusShort},
            {"diff_stat", snap->diffStat},
            {"diff_patch", patch},
            {"untracked_files", snap->untrackedFiles},
            {"files", std::move(files)},
            {"review_summary", review.jsonDict()},
            {"checkpoints", std::move(checkpoints)}};
}

} // namespace zerva::SpaceWorkspaceGit
