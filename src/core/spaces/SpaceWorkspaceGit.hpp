#pragma once
// The git state of a workspace folder as phones, prompts and room cards see it (snapshot, truncated diff,
// per-file review by risk class, change card), and the changes made on request (commit everything, push
// the current branch, open a draft pull request). Stateless functions; any thread, also at once. Each
// blocks its caller for its git runs, every run bounded by its own time limit. None throws: a failure is
// an absent value, an empty text, an all-zero review or a result whose `ok` is false with a text for the
// user. Paths are used as given (callers expand "~"). Reads cover the given folder only (a folder inside
// its repository sees its own files, shown relative to it) and leave protected folders out (GitScope); the
// changes refuse a repository GitScope refuses for writes. Diffs never run configured diff programs.
#include "core/spaces/GitRunner.hpp"
#include "platform/Json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zerva::SpaceWorkspaceGit {

struct Snapshot {
    std::string branch;                      // "HEAD" on a detached head; "" when unreadable
    std::string statusShort;                 // `git status --short`, trimmed
    std::string diffStat;                    // `git diff --stat --no-color`, trimmed
    std::vector<std::string> untrackedFiles; // "??" entries of statusShort, as git prints them
    // "分支: <branch>" then the first 20 status lines, or "工作树干净（无未提交改动）".
    std::string promptContext() const;
    bool operator==(const Snapshot&) const = default;
};

struct FileDiffItem {
    std::string path;
    std::string status;    // the porcelain code trimmed ("M", "??", "R", "MM" …)
    std::string riskLevel; // "core", "config", "test" or "docs"
    int64_t additions = 0;
    int64_t deletions = 0;
    std::string patch;
    Json jsonDict() const;
    bool operator==(const FileDiffItem&) const = default;
};

struct ReviewSummary {
    int64_t totalFiles = 0, totalAdditions = 0, totalDeletions = 0;
    int64_t coreFiles = 0, configFiles = 0, testFiles = 0, docsFiles = 0;
    std::vector<FileDiffItem> files; // at most the requested count, by risk class (core first)
    Json jsonDict() const;           // the counts only
    bool operator==(const ReviewSummary&) const = default;
};

// `refused`: nothing ran because the repository is one GitScope refuses for writes (`output` says why).
struct CommitResult {
    bool ok = false;
    std::string commitHash; // short hash of the new HEAD; "" on failure
    std::string output;
    bool refused = false;
};
struct PushResult {
    bool ok = false;
    std::string output;
    bool refused = false;
};
struct DraftPRResult {
    bool ok = false;
    std::string url; // "" on failure
    std::string output;
    bool refused = false;
};

// Nothing when the trimmed folder is empty, missing or not inside a git work tree.
std::optional<Snapshot> snapshot(const std::string& folder, const GitRunner& git = GitRunner());

// Unstaged changes of tracked files, cut to `maxLines` lines with a note; nothing when there are none.
std::optional<std::string> diffPatch(const std::string& folder, int maxLines,
                                     const GitRunner& git = GitRunner());

// Every changed file counted by class; at most `maxFiles` items, each patch cut to `maxPatchLinesPerFile`.
// Untracked files are shown only when they are regular files reached without following links.
ReviewSummary detailedReview(const std::string& folder, int maxFiles, int maxPatchLinesPerFile,
                             const GitRunner& git = GitRunner());

std::string classifyRisk(const std::string& path);

// The Markdown card a room posts after a writer turn; nothing when the turn changed nothing.
std::optional<std::string> formatDiffCard(const std::string& agentName, const std::string& workspacePath,
                                          const std::optional<Snapshot>& before, const Snapshot& after);

// `git add -A` then `git commit -m <message trimmed>` with the user's own identity (and hooks, unless
// `runHooks` is false: the gateway's own commits run none). A message with a NUL byte is refused.
CommitResult commitAll(const std::string& folder, const std::string& message,
                       const GitRunner& git = GitRunner(), bool runHooks = true);

// `git push -u origin <branch>` (a bare `git push` when the branch cannot be read); 25 s at most.
PushResult pushCurrentBranch(const std::string& folder, const GitRunner& git = GitRunner());

// `gh pr create --draft` found on the enriched PATH, run in `folder`; 25 s at most.
DraftPRResult createDraftPR(const std::string& folder, const std::string& title, const std::string& body,
                            const GitRunner& git = GitRunner());

// The answers of the workspace git route: a folder of an SSH target (no git is run), and a local folder
// (snapshot, patch of 240 lines, review of 40 files by 120 lines, newest 15 checkpoints).
Json sshWorkspaceAnswer(const std::string& folderText);
Json localWorkspaceAnswer(const std::string& path, const GitRunner& git = GitRunner());

} // namespace zerva::SpaceWorkspaceGit
