#pragma once
// A coordinator whose agents are played by scripts keyed by agent id, for the room engine's tests. An id
// without a script completes at once with "ok". Scripts run on the turn's thread.
#include "core/adapters/AgentExecutionCoordinator.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace zerva::testing {

using AgentScript = std::function<void(AgentTurn&)>;
using AgentScripts = std::map<std::string, AgentScript>;

class ScriptedRoomDriver : public AgentDriver {
public:
    explicit ScriptedRoomDriver(std::shared_ptr<AgentScripts> scripts) : scripts_(std::move(scripts)) {}
    void run(AgentTurn& turn) override {
        auto it = scripts_->find(turn.agent.id);
        if (it != scripts_->end()) return it->second(turn);
        turn.onEvent(AgentTurnEvent::completed("ok"));
    }

private:
    std::shared_ptr<AgentScripts> scripts_;
};

// Set the scripts before the turns start; the map is read from the turn threads without a lock.
inline std::shared_ptr<AgentExecutionCoordinator>
makeScriptedCoordinator(std::shared_ptr<AgentScripts> scripts) {
    AgentExecutionCoordinator::Dependencies deps;
    deps.makeDriver = [scripts](AgentAdapterMode) { return std::make_unique<ScriptedRoomDriver>(scripts); };
    return AgentExecutionCoordinator::make(deps);
}

} // namespace zerva::testing
