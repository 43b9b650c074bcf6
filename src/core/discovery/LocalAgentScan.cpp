#include "core/discovery/LocalAgentScan.hpp"

#include "platform/Text.hpp"

#include <algorithm>

namespace zerva::LocalAgentScan {

LocalAgentScanResult scanAll(const std::vector<AgentProfile>& existing,
                             const std::vector<std::string>& existingWorkspaces,
                             bool /*forceRefreshModels*/) {
    LocalAgentScanResult result{existing, existingWorkspaces};
    for (AgentProfile& builtIn : AgentProfile::defaultProfiles()) {
        bool known = std::any_of(result.agents.begin(), result.agents.end(), [&](const AgentProfile& agent) {
            return Text::equalsIgnoringCase(agent.id, builtIn.id);
        });
        if (!known) result.agents.push_back(std::move(builtIn));
    }
    return result;
}

} // namespace zerva::LocalAgentScan
