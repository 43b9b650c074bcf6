/*
 * Looks for an enabled agent with the default id and, failing that, writes the first enabled
 * agent's id into the configuration.
 */
#include "app/viewmodel/DefaultAgentRule.hpp"

#include <algorithm>

namespace zerva::DefaultAgentRule {

bool hasEnabledAgent(const ZervaConfig& config, const std::string& id) {
    return std::any_of(config.agents.begin(), config.agents.end(),
                       [&](const AgentProfile& a) { return a.id == id && a.enabled; });
}

std::optional<std::string> firstEnabledAgent(const ZervaConfig& config) {
    for (const AgentProfile& agent : config.agents)
        if (agent.enabled) return agent.id;
    return std::nullopt;
}

void apply(ZervaConfig& config) {
    // An id that matches no agent counts the same as a disabled one, so a stale default is
    // replaced too.
    if (hasEnabledAgent(config, config.defaultAgentID)) return;
    if (std::optional<std::string> first = firstEnabledAgent(config)) config.defaultAgentID = *first;
}

} // namespace zerva::DefaultAgentRule
