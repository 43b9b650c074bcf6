/*
 * Collects the stored sessions first, then asks the lister for each enabled agent's own, using two
 * id sets to leave out repeats. The result is sorted by change time, stripped of empty sessions
 * and cut to the limit, in that order, so empty sessions take no places from real ones.
 */
#include "app/viewmodel/SessionListMerge.hpp"

#include <algorithm>
#include <set>
#include <string>

namespace zerva::SessionListMerge {

namespace {
bool isEmptySession(const PylonSession& session) {
    return session.messageCount() == 0 && !session.externalSessionID && session.revision < 2;
}
} // namespace

std::optional<std::vector<PylonSession>> merge(std::vector<PylonSession> stored,
                                               const std::vector<AgentProfile>& enabledAgents,
                                               const NativeLister& native, std::stop_token stop) {
    std::vector<PylonSession> all;
    std::set<std::string> ids;
    std::set<std::string> continued; // the agents' own ids already tied to a stored session
    for (PylonSession& session : stored) {
        // The first of two stored sessions with one id stays.
        if (!ids.insert(session.id).second) continue;
        if (session.externalSessionID && !session.externalSessionID->empty())
            continued.insert(*session.externalSessionID);
        all.push_back(std::move(session));
    }
    for (const AgentProfile& agent : enabledAgents) {
        if (stop.stop_requested()) return std::nullopt;
        std::vector<PylonSession> listed = native(agent);
        // The cut comes before the repeat check: of 50 listed with 5 of the first 40 already
        // known, 35 are added.
        if (listed.size() > kNativePerAgent) listed.resize(kNativePerAgent);
        for (PylonSession& session : listed) {
            if (ids.contains(session.id) || continued.contains(session.id)) continue;
            ids.insert(session.id);
            all.push_back(std::move(session));
        }
    }
    // Stable, so on equal times stored sessions stay ahead of native ones.
    std::stable_sort(all.begin(), all.end(),
                     [](const PylonSession& a, const PylonSession& b) { return a.updatedAt > b.updatedAt; });
    std::vector<PylonSession> shown;
    std::copy_if(all.begin(), all.end(), std::back_inserter(shown),
                 [](const PylonSession& s) { return !isEmptySession(s); });
    // The filter copied rather than moved, so all is still whole here.
    if (shown.empty()) shown = std::move(all);
    if (shown.size() > kPublishedLimit) shown.resize(kPublishedLimit);
    if (stop.stop_requested()) return std::nullopt;
    return shown;
}

} // namespace zerva::SessionListMerge
