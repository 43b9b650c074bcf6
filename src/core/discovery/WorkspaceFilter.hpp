#pragma once
// The workspace-by-agent table behind the phone's workspace pickers, and the test of what counts as a user
// workspace. Stand-in until the agents' own stores are scanned: the candidate folders are the configured
// workspaces and the folders of recent stored sessions (plus whatever the native session reader reports),
// and a user workspace is simply an existing absolute folder that is not "/", the home folder or a room
// workspace (last component "PYLON").
// Static functions without state; safe from any thread; they never fail.
#include "core/models/AgentKind.hpp"
#include "core/models/ZervaConfig.hpp"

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

namespace WorkspaceFilter {

// The user workspaces among `paths`, normalised, in input order, each once (the first occurrence kept).
// `homeDirectory` absent: the current user's home folder.
std::vector<std::string> filterUserWorkspaces(const std::vector<std::string>& paths,
                                              const std::optional<std::string>& homeDirectory = std::nullopt);

// One entry per user workspace with one summary per enabled workspace agent, sessions counted per agent
// in the folder itself (not below it); entries sorted by total sessions, then agents with sessions (both
// highest first), then name ignoring case.
std::vector<WorkspaceMatrixEntry> buildWorkspaceMatrix(const ZervaConfig& config,
                                                       const SessionStore& sessionStore);

} // namespace WorkspaceFilter
} // namespace zerva
