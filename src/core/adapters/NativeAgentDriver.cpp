/*
 * Hands one turn to the built-in engine. The driver holds no state: run() returns early when the
 * run is already interrupted, otherwise it fills a request from the turn and blocks in runTurn,
 * whose events go to the turn's own sink.
 */
#include "core/adapters/NativeAgentDriver.hpp"

#include "core/runtime/ZervaNativeAgentEngine.hpp"

namespace zerva {

namespace {

class NativeAgentDriver final : public AgentDriver {
public:
    void run(AgentTurn& turn) override {
        if (turn.run && turn.run->interrupted()) return;
        ZervaNativeAgentEngine::TurnRequest request;
        request.coordinator = turn.coordinator;
        request.run = turn.run;
        request.session = turn.session;
        request.agent = turn.agent;
        // The stored settings as written (the engine reads "max_steps" untrimmed), with what this turn's
        // options change on top.
        const auto effective = turn.agent.effectiveSettings();
        // A key whose turn value equals the effective one is skipped, so the stored text stays
        // untouched; a missing or different one is written over it.
        for (const auto& [key, value] : turn.settings) {
            auto it = effective.find(key);
            if (it == effective.end() || it->second != value) request.agent.runtimeSettings[key] = value;
        }
        // Prompt and history are moved out, so nothing after this may read them from the turn.
        request.prompt = std::move(turn.prompt);
        request.history = std::move(turn.history);
        request.mcpServers = turn.mcpServers;
        request.timeoutSeconds = static_cast<int>(turn.timeoutSeconds);
        request.onEvent = turn.onEvent;
        request.awayFromSlot = turn.awayFromSlot;
        if (turn.run) request.stop = turn.run->stopToken();
        if (turn.launcher) request.seams.launcher = turn.launcher;
        ZervaNativeAgentEngine::runTurn(request);
    }
};

} // namespace

std::unique_ptr<AgentDriver> makeNativeAgentDriver() {
    return std::make_unique<NativeAgentDriver>();
}

} // namespace zerva
