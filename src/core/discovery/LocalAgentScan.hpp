#pragma once
// An agent scan: brings the configured agent list up to date with what is installed. The list is
// completed with every built-in profile whose id (ignoring case) none of the configured ones has, the
// built-in engine in front and the others at the end; the probes of Antigravity, Codex, Claude Code,
// Hermes, OpenCode and Ollama and the workspace discovery run concurrently; then every profile, in list
// order, is stamped with the check time and merged with its probe by its kind's rule (detection, program,
// version, models, notes, remote targets). A profile seen for the first time (no check time yet) is
// switched on when its agent was found; later scans leave `enabled` as the user set it. Keys, templates,
// custom arguments and environment, manifest ids and hand-added remote targets pass through unchanged.
// The workspace list is the given one plus the git repositories of "~/code" that pass the filter (at most
// 24 in all); see discoverWorkspaces.
// Writes nothing; any thread; never fails; blocks for the probes' time limits at most.
#include "core/models/AgentProfile.hpp"

#include <string>
#include <vector>

namespace zerva {

struct LocalAgentScanResult {
    std::vector<AgentProfile> agents;
    std::vector<std::string> workspaces;
    // One line for each given workspace kept though the filter would not take it, or removed, and why.
    std::vector<std::string> workspaceNotices = {};
};

namespace LocalAgentScan {

constexpr size_t kMaxWorkspaces = 24;

LocalAgentScanResult scanAll(const std::vector<AgentProfile>& existing,
                             const std::vector<std::string>& existingWorkspaces, bool forceRefreshModels);

// The given workspaces, normalised, each once, then the "~/code" subfolders with a ".git" directory in name
// order (hidden names skipped) that WorkspaceFilter::filterUserWorkspaces takes, up to kMaxWorkspaces. A
// given workspace is the user's choice and stays (its root stays protected) though the filter would not take
// it or it is missing for now, with a line in `notices`; only a path that names no workspace at all (not
// absolute, the root, the home folder) is removed, with its line.
std::vector<std::string> discoverWorkspaces(const std::vector<std::string>& existing,
                                            std::vector<std::string>* notices = nullptr);

} // namespace LocalAgentScan
} // namespace zerva
