#pragma once
// The merge step of an agent scan. No installed program is probed yet: the result is the configured
// agents unchanged and in their order, followed by every built-in profile whose id (ignoring case) none of
// them has, and the workspace list unchanged. A configured agent is never dropped or altered.
// Pure apart from building the built-in profiles; any thread; never fails.
#include "core/models/AgentProfile.hpp"

#include <string>
#include <vector>

namespace zerva {

struct LocalAgentScanResult {
    std::vector<AgentProfile> agents;
    std::vector<std::string> workspaces;
};

namespace LocalAgentScan {

LocalAgentScanResult scanAll(const std::vector<AgentProfile>& existing,
                             const std::vector<std::string>& existingWorkspaces, bool forceRefreshModels);

} // namespace LocalAgentScan
} // namespace zerva
