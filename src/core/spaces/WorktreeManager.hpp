#pragma once
// Worktree lanes: second working trees of the user's repository, each on a branch "zerva/<slug>-<5 hex>"
// in a folder under the data root's "worktrees", so agents can work in parallel and merge back. Stateless
// functions that run git synchronously on the caller's thread; any thread, also at once (git's own locks
// decide between concurrent calls on one repository). A repository path may be any folder inside it.
#include "core/spaces/GitOutcome.hpp"
#include "core/spaces/GitRunner.hpp"
#include "platform/Json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zerva {

struct WorktreeLane {
    std::string path;
    std::string branch;     // without "refs/heads/", or "detached"
    std::string commitHash; // first 8 characters of HEAD (git's short id for a lane just created)
    bool isMain = false;
    bool isManaged = false; // inside the lanes folder
    int64_t dirtyFileCount = 0;
    Json jsonDict() const;
    bool operator==(const WorktreeLane&) const = default;
};
void to_json(Json& j, const WorktreeLane& lane);
void from_json(const Json& j, WorktreeLane& lane); // every key required; throws DecodeError

struct WorktreeConflictCheck {
    bool hasConflicts = false;
    std::vector<std::string> conflictingFiles; // file names only
    std::string summary;
    Json jsonDict() const;
    bool operator==(const WorktreeConflictCheck&) const = default;
};

struct WorktreeMergeResult {
    std::string mergedBranch;
    std::string targetBranch;
    bool cleanedUp = false; // removal was requested
    std::string output;
    Json jsonDict() const;
    bool operator==(const WorktreeMergeResult&) const = default;
};

struct WorktreeError {
    enum class Kind {
        mergeConflict,
        gitFailed,
        notAGitRepository,
        invalidName,
        cannotModifyMainWorktree,
        unknownLane,        // not a second working tree that the repository itself lists
        notManagedLane,     // a working tree the gateway did not make (outside its lanes folder)
        laneNotRemoved,     // git kept the lane: uncommitted changes or a lock (`message` says)
        protectedRepository // the repository is the home folder or lies in or holds a protected folder
    };
    Kind kind;
    std::vector<std::string> conflicts; // mergeConflict
    std::string message;                // gitFailed, laneNotRemoved, protectedRepository
    std::string description() const;
    bool operator==(const WorktreeError&) const = default;
};

namespace WorktreeManager {

template <typename T> using Outcome = GitOutcome<T, WorktreeError>;

// `baseDirectory` (default: the data root) + "/worktrees", created when missing.
std::string worktreesRootDirectory(const std::optional<std::string>& baseDirectory = std::nullopt);

// Lower-cased; letters, digits, "-" and "_" kept, anything else "-"; "--" halved once; "-" and "_" trimmed
// from both ends; at most 32 characters. May be empty.
std::string sanitizeSlug(const std::string& name);

// Every working tree in git's order, the main one first; empty on any failure.
std::vector<WorktreeLane> listWorktrees(const std::string& repoPath,
                                        const std::optional<std::string>& baseDirectory = std::nullopt,
                                        const GitRunner& git = GitRunner());

// A base ref that begins with "-" or does not name a commit is refused before any lane is made.
Outcome<WorktreeLane> createWorktree(const std::string& repoPath, const std::string& name,
                                     const std::optional<std::string>& baseRef,
                                     const std::optional<std::string>& baseDirectory = std::nullopt,
                                     const GitRunner& git = GitRunner());

// The lane paths that the operations below accept: a working tree that `git worktree list` of the
// repository names, other than the main one (the text is expanded and compared normalised). Anything
// else, such as another repository's folder, is refused before any git command runs there.

// A dry merge of the lane's current state (a commit of it under no ref) into the main tree's HEAD. Fails only
// for a lane path that is not one of the repository's lanes (`cannotModifyMainWorktree`, `unknownLane`); a
// folder outside any repository gives a check saying so.
Outcome<WorktreeConflictCheck> checkMergeConflicts(const std::string& repoPath,
                                                   const std::string& worktreePath,
                                                   const GitRunner& git = GitRunner());

// Commits the lane's changes, merges its branch into the main tree's branch (--no-ff) after a checkpoint
// of the main tree, aborting a failed merge, and removes the lane when asked. The lane must be one of the
// repository's own (above).
Outcome<WorktreeMergeResult> mergeAndCleanup(const std::string& repoPath, const std::string& worktreePath,
                                             const std::string& commitMessage, bool deleteAfterMerge,
                                             const GitRunner& git = GitRunner());

// Removes a lane the gateway made (listed by the repository, inside the lanes folder) with a plain
// `git worktree remove`, and then its branch when asked, it begins with "zerva/" and it is merged. Any
// other path is refused (`unknownLane`, `notManagedLane`, `cannotModifyMainWorktree`) and a lane git keeps
// (uncommitted changes, a lock) is `laneNotRemoved`; nothing is ever deleted from disk by the gateway.
Outcome<GitDone> removeWorktree(const std::string& repoPath, const std::string& worktreePath,
                                bool deleteBranch, const GitRunner& git = GitRunner());

} // namespace WorktreeManager
} // namespace zerva
