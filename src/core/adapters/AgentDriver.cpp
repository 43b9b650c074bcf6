#include "core/adapters/AgentDriver.hpp"

#include "core/adapters/ACPJSONRPCAdapter.hpp"
#include "core/adapters/ClaudeCodeDriver.hpp"
#include "core/adapters/OpenAICompatibleAdapter.hpp"
#include "core/adapters/UnavailableAgentDrivers.hpp"

namespace zerva {

const std::vector<AgentDriverEntry>& agentDriverTable() {
    static const std::vector<AgentDriverEntry> table = {
        {AgentAdapterMode::agyStreamJSON, makeUnsupportedModeDriver},
        {AgentAdapterMode::codexExec, makeUnsupportedModeDriver},
        {AgentAdapterMode::hermesCLI, makeUnsupportedModeDriver},
        {AgentAdapterMode::hermesProxy, makeUnsupportedModeDriver},
        {AgentAdapterMode::openCodeServer, makeUnsupportedModeDriver},
        {AgentAdapterMode::claudeStreamJSON, makeClaudeCodeDriver},
        {AgentAdapterMode::genericAgentCLI, makeUnsupportedModeDriver},
        {AgentAdapterMode::acpJSONRPC, makeACPJSONRPCDriver},
        {AgentAdapterMode::openAICompatible, makeOpenAICompatibleDriver},
        {AgentAdapterMode::customCommand, makeUnsupportedModeDriver},
        {AgentAdapterMode::nativeRuntime, makeNativeRuntimeStandInDriver},
    };
    return table;
}

std::unique_ptr<AgentDriver> makeAgentDriver(AgentAdapterMode mode) {
    for (const auto& entry : agentDriverTable())
        if (entry.mode == mode) return entry.make();
    return nullptr;
}

} // namespace zerva
