#pragma once
// What counts as the user's own workspace (not the home folder or its standard folders, system and
// temporary paths, the agents' data folders, room workspaces, git worktrees, build or dependency folders),
// and the workspace-by-agent table behind the phone's workspace pickers. Paths are compared after
// NativeSessionReader::normalizePath, exactly and case-sensitively.
// Static functions without state; every call reads the file system afresh. Safe from any thread; they
// never fail: a folder that cannot be read is simply not a user workspace.
#include "core/models/AgentKind.hpp"
#include "core/models/ZervaConfig.hpp"
#include "platform/Json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zerva {

class SessionStore;

struct WorkspaceAgentSummary {
    std::string agentID;
    AgentKind kind = AgentKind::customAgent;
    std::string displayName;
    std::string defaultModel;
    std::vector<std::string> availableModels;
    int64_t sessionCount = 0;
    bool hasNativeSessions = false;
    bool operator==(const WorkspaceAgentSummary&) const = default;
};

struct WorkspaceMatrixEntry {
    std::string path; // normalised
    std::string name; // last path component
    int64_t totalSessions = 0;
    int64_t detectedAgentCount = 0; // agents with at least one session here
    std::vector<WorkspaceAgentSummary> agents;
    bool operator==(const WorkspaceMatrixEntry&) const = default;
};

// JSON form keyed by the field names, the kind as its raw text. Decoding requires every key and throws
// DecodeError naming the first missing or mistyped one.
void to_json(Json& j, const WorkspaceAgentSummary& summary);
void from_json(const Json& j, WorkspaceAgentSummary& summary);
void to_json(Json& j, const WorkspaceMatrixEntry& entry);
void from_json(const Json& j, WorkspaceMatrixEntry& entry);

namespace WorkspaceFilter {

// Whether `path` is an existing, readable user workspace. `homeDirectory` absent: the current user's home.
bool isValidUserWorkspace(const std::string& path,
                          const std::optional<std::string>& homeDirectory = std::nullopt);

// The user workspaces among `paths`, normalised, in input order, each once (the first occurrence kept),
// without container folders: a kept folder with no ".git" directory of its own that holds at least two
// other kept folders below it.
std::vector<std::string> filterUserWorkspaces(const std::vector<std::string>& paths,
                                              const std::optional<std::string>& homeDirectory = std::nullopt);

// A ".git" file (not directory) whose text holds both "gitdir:" and "/worktrees/".
bool isLinkedGitWorktree(const std::string& path);
// A ".git" directory.
bool hasOwnGitDirectory(const std::string& path);

// One entry per user workspace (the agents' own stores, the configured workspaces, the folders of the newest
// 500 stored sessions) with one summary per enabled workspace agent, sessions counted per agent in the
// folder itself (not below it). Summaries sorted native-history first, then by session count, then name;
// entries by total sessions, then agents with sessions (both highest first), then name ignoring case.
std::vector<WorkspaceMatrixEntry> buildWorkspaceMatrix(const ZervaConfig& config,
                                                       const SessionStore& sessionStore);

} // namespace WorkspaceFilter
} // namespace zerva
