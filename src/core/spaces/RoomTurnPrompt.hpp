#pragma once
// What a room turn is told and whom its reply may hand work on to: the group prompt (identity, workspace
// rules, roster, hand-off rules, recent history) and the choice of hand-off targets. Stateless.
#include "core/models/AgentProfile.hpp"
#include "core/models/SpaceRoom.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zerva {

class RoomTurnPrompt {
public:
    static std::string build(const SpaceRoom& room, const AgentProfile& selfAgent,
                             const std::vector<AgentProfile>& roster,
                             const std::vector<AgentProfile>& parallelPeers, const std::string& effectiveCwd,
                             bool isIsolatedPylon, const std::optional<std::string>& gitStatusSummary,
                             const std::string& triggeredByName, int64_t hopDepth);
    // At most two of the mentioned ids that may take a hand-off: not the sender, not a slot holder, not a
    // first-hop target of the user, not an agent with two turns already, not an edge used before.
    static std::vector<std::string> filterHandoffTargets(const std::vector<std::string>& parsedIDs,
                                                         const std::string& fromAgentID, int64_t hopDepth,
                                                         const std::set<std::string>& activeAgentIDs,
                                                         const std::set<std::string>& initialTargets,
                                                         const std::map<std::string, int64_t>& dispatchCounts,
                                                         const std::set<std::string>& usedEdges);
};

} // namespace zerva
