#pragma once
// The agents and texts of a playbook: which two agents take the task, and the templates of the red-blue
// review and the tiered-cost flow. Stateless.
#include "core/models/AgentProfile.hpp"
#include "core/models/SpaceRoom.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zerva {

class RoomPlaybook {
public:
    struct Pair {
        std::optional<AgentProfile> first;  // none when no agent is enabled
        std::optional<AgentProfile> second; // none without a second one
    };

    // The room's enabled members when at least two, else every enabled agent; in that pool the wanted ones
    // (the second never the first), else the first of the pool and the first other one.
    static Pair choose(const SpaceRoom& room, const std::vector<AgentProfile>& agents,
                       const std::optional<std::string>& wantedA, const std::optional<std::string>& wantedB);
    static std::string redBlueText(const std::string& task, const std::string& first,
                                   const std::string& reviewer);
    static std::string tieredCostText(const std::string& task, const std::string& architect,
                                      const std::string& executor);
};

} // namespace zerva
