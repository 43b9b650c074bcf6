/*
 * Ties an adapter mode to the function that makes its driver and to whether that driver reads the
 * turn's history. Both lookups walk the same table from the top, so a new mode needs a row there
 * and no change in the lookups.
 */
#include "core/adapters/AgentDriver.hpp"

#include "core/adapters/ACPJSONRPCAdapter.hpp"
#include "core/adapters/AntigravityDriver.hpp"
#include "core/adapters/ClaudeCodeDriver.hpp"
#include "core/adapters/CodexExecDriver.hpp"
#include "core/adapters/CustomCommandDriver.hpp"
#include "core/adapters/GenericCLIDriver.hpp"
#include "core/adapters/HermesDriver.hpp"
#include "core/adapters/NativeAgentDriver.hpp"
#include "core/adapters/OpenAICompatibleAdapter.hpp"
#include "core/adapters/OpenCodeDriver.hpp"
#include "core/adapters/UnavailableAgentDrivers.hpp"

namespace zerva {

// Built on the first call, once even if several threads arrive together; the reference stays valid
// afterwards. A row without a third value, such as codexExec, gets readsHistory = false from the
// struct's default.
const std::vector<AgentDriverEntry>& agentDriverTable() {
    static const std::vector<AgentDriverEntry> table = {
        {AgentAdapterMode::agyStreamJSON, makeAntigravityDriver, true},
        {AgentAdapterMode::codexExec, makeCodexExecDriver},
        {AgentAdapterMode::hermesCLI, makeHermesDriver, true},
        {AgentAdapterMode::hermesProxy, makeHermesDriver, true},
        {AgentAdapterMode::openCodeServer, makeOpenCodeDriver},
        {AgentAdapterMode::claudeStreamJSON, makeClaudeCodeDriver},
        {AgentAdapterMode::genericAgentCLI, makeGenericCLIDriver},
        {AgentAdapterMode::acpJSONRPC, makeACPJSONRPCDriver},
        {AgentAdapterMode::openAICompatible, makeOpenAICompatibleDriver, true},
        {AgentAdapterMode::customCommand, makeCustomCommandDriver},
        {AgentAdapterMode::nativeRuntime, makeNativeAgentDriver, true},
    };
    return table;
}

std::unique_ptr<AgentDriver> makeAgentDriver(AgentAdapterMode mode) {
    for (const auto& entry : agentDriverTable())
        if (entry.mode == mode) return entry.make();
    // A mode without a row gives a null pointer; turnBody() answers that with a failed event.
    return nullptr;
}

bool driverReadsHistory(AgentAdapterMode mode) {
    for (const auto& entry : agentDriverTable())
        if (entry.mode == mode) return entry.readsHistory;
    return false;
}

} // namespace zerva
