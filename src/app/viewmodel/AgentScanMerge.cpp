/*
 * Works as a three-way merge keyed by agent id and by folder path: before is the common base,
 * current the user's side, scanned the scan's side. Agents come out in the scan's order with the
 * user's edits laid over them, followed by those only current holds; folders are folded the same
 * way. Both lists are built aside, because the lookups still read current until the end.
 */
#include "app/viewmodel/AgentScanMerge.hpp"

#include <algorithm>

namespace zerva::AgentScanMerge {

namespace {

const AgentProfile* findAgent(const std::vector<AgentProfile>& agents, const std::string& id) {
    auto it = std::find_if(agents.begin(), agents.end(), [&](const AgentProfile& a) { return a.id == id; });
    return it == agents.end() ? nullptr : &*it;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Takes `field` from `current` when the user changed it since `before` (or the profile is new to `before`).
template <typename... Fields>
void keepUserFields(AgentProfile& merged, const AgentProfile& current, const AgentProfile* before,
                    Fields... fields) {
    // With defaultModel "a" in before and "b" in current, "b" wins; with "a" in both, the scan's
    // value stands. A field not listed by the caller always comes from the scan.
    auto keep = [&](auto field) {
        if (before == nullptr || current.*field != before->*field) merged.*field = current.*field;
    };
    (keep(fields), ...);
}

} // namespace

void apply(const ZervaConfig& before, ZervaConfig& current, const LocalAgentScanResult& scanned) {
    std::vector<AgentProfile> agents;
    for (const AgentProfile& found : scanned.agents) {
        const AgentProfile* now = findAgent(current.agents, found.id);
        const AgentProfile* then = findAgent(before.agents, found.id);
        if (now == nullptr) {
            if (then == nullptr) agents.push_back(found); // a profile the scan added
            continue;                                     // else removed while the scan ran
        }
        AgentProfile merged = found;
        keepUserFields(merged, *now, then, &AgentProfile::enabled, &AgentProfile::displayName,
                       &AgentProfile::defaultModel, &AgentProfile::mode, &AgentProfile::endpointURL,
                       &AgentProfile::apiKey, &AgentProfile::customCommandTemplate,
                       &AgentProfile::autoApprove, &AgentProfile::runtimeSettings,
                       &AgentProfile::activeRemoteTargetID, &AgentProfile::manifestID,
                       &AgentProfile::customArgsTemplate, &AgentProfile::customEnv);
        agents.push_back(std::move(merged));
    }
    // before is not consulted here, so an agent the scan did not report stays even if it was in
    // the starting copy.
    for (const AgentProfile& now : current.agents)
        if (findAgent(agents, now.id) == nullptr && findAgent(scanned.agents, now.id) == nullptr)
            agents.push_back(now); // added while the scan ran

    std::vector<std::string> workspaces;
    // A path in before but gone from current was removed meanwhile, so the scan cannot bring it
    // back.
    for (const std::string& path : scanned.workspaces)
        if (!contains(before.workspaces, path) || contains(current.workspaces, path))
            workspaces.push_back(path);
    for (const std::string& path : current.workspaces)
        if (!contains(before.workspaces, path) && !contains(workspaces, path)) workspaces.push_back(path);

    current.agents = std::move(agents);
    current.workspaces = std::move(workspaces);
}

} // namespace zerva::AgentScanMerge
