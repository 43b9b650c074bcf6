#pragma once
// Hidden checkpoints of a repository's whole work tree (tracked changes and untracked files git does not
// ignore), each an unreferenced commit under "refs/zerva/checkpoints/<id>". Taking one never touches the
// user's index, HEAD or branches (a temporary index file is used); restoring one rewrites the work tree
// after a safety checkpoint of the current state. Stateless; any thread, also at once (every call has its
// own temporary index). Every call accepts any folder inside a repository and works at its top folder.
#include "core/spaces/GitOutcome.hpp"
#include "core/spaces/GitRunner.hpp"
#include "platform/Dates.hpp"
#include "platform/Json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zerva {

struct WorkspaceCheckpoint {
    std::string id; // "yyyyMMdd-HHmmss-" + 6 lower-case hex characters; the ref's last part
    std::string commitHash;
    Timestamp createdAt;
    std::string agentName;
    std::string label;
    std::string branch;
    int64_t changedFileCount = 0;
    bool isPreRollback = false;
    Json jsonDict() const;
    bool operator==(const WorkspaceCheckpoint&) const = default;
};

struct WorkspaceCheckpointRestoreResult {
    std::string restoredCheckpointID;
    std::optional<std::string> safetyBackupID;
    int64_t restoredFilesCount = 0;
    int64_t removedFilesCount = 0;
    Json jsonDict() const; // "safety_backup_id" only when a backup was taken
    bool operator==(const WorkspaceCheckpointRestoreResult&) const = default;
};

struct WorkspaceCheckpointError {
    enum class Kind {
        checkpointNotFound,
        gitCommandFailed,
        notAGitRepository,
        restoreUnsafe,      // the restore could lose data it cannot back up; nothing was changed
        protectedRepository // the repository is the home folder or lies in or holds a protected folder
    };
    Kind kind;
    std::string detail; // the id, or the failure's message
    std::string description() const;
    bool operator==(const WorkspaceCheckpointError&) const = default;
};

namespace WorkspaceCheckpointManager {

template <typename T> using Outcome = GitOutcome<T, WorkspaceCheckpointError>;

inline constexpr const char* kRefPrefix = "refs/zerva/checkpoints/";
inline constexpr int kKeptCheckpoints = 25;

// Takes a checkpoint of the repository that holds `folder` ("~" expanded) and prunes to the newest 25.
// A repository that GitScope refuses for writes gets `protectedRepository`.
Outcome<WorkspaceCheckpoint> createCheckpoint(const std::string& folder, const std::string& agentName,
                                              const std::string& label, bool isPreRollback,
                                              const GitRunner& git = GitRunner());

// Newest first, at most `limit`; empty outside a repository or when git fails.
std::vector<WorkspaceCheckpoint> listCheckpoints(const std::string& folder, int limit,
                                                 const GitRunner& git = GitRunner());

// The commit of the current work tree of the repository holding `folder`, under no ref (so it counts
// against no one's checkpoints); for dry merges.
Outcome<std::string> workTreeCommit(const std::string& folder, const GitRunner& git = GitRunner());

// Removes the files added since the checkpoint, then writes every file of the checkpoint over the work
// tree. Runs only after a safety backup that holds every file it will overwrite (ignored ones included)
// or remove; when that cannot be made (a nested repository it would remove, a folder where the
// checkpoint has a file, a backup that fails) it answers `restoreUnsafe` and changes nothing. Only files
// and links are removed, never a folder; removal never goes through a linked folder.
Outcome<WorkspaceCheckpointRestoreResult> restoreCheckpoint(const std::string& folder,
                                                            const std::string& checkpointID,
                                                            const GitRunner& git = GitRunner());

// Ids are [0-9A-Za-z_-] and do not begin with "-": anything else could name another revision ("x~1").
bool isValidCheckpointID(const std::string& id);

} // namespace WorkspaceCheckpointManager
} // namespace zerva
