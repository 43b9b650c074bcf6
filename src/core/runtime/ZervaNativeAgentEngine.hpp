#pragma once
// The built-in agent's turn: the system prompt and the compacted conversation go to the configured
// provider's model with the tool catalog; the tools it asks for run in the workspace (risky ones only after
// the user's approval through the runner's pending table) and their results go back, until the model
// answers without tools or the step limit is reached. Everything the user sees leaves through `onEvent`.
// Thread rule: no state; runTurn() blocks the calling (turn) thread. `onEvent` is called on that thread,
// except approvalResolved, which comes from the thread that answered (or cancelled) the approval.
#include "core/adapters/ActiveRun.hpp"
#include "core/adapters/AgentTurnEvent.hpp"
#include "core/mcp/ZervaMCPModels.hpp"
#include "core/models/AgentProfile.hpp"
#include "core/models/PylonSession.hpp"
#include "core/runtime/NativeConversation.hpp"
#include "core/runtime/ZervaNativeTools.hpp"

#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace zerva {

class AgentExecutionCoordinator;

namespace ZervaNativeAgentEngine {

struct TurnRequest {
    std::shared_ptr<AgentExecutionCoordinator> coordinator; // none: risky calls are refused
    std::shared_ptr<const ActiveRun> run;                   // owns the turn's approvals when given
    PylonSession session;
    AgentProfile agent;
    std::string prompt;
    std::vector<PylonMessage> history;
    std::vector<ZervaMCPServerConfig> mcpServers;
    int timeoutSeconds = 120; // each model call's
    std::function<void(const AgentTurnEvent&)> onEvent;
    std::stop_token stop; // a stopped turn ends without a further event
    // Runs an approval wait off the account slot (see AgentTurn::awayFromSlot); empty: waits in place.
    std::function<bool(const std::function<void()>& wait)> awayFromSlot;
    ZervaNativeTools::Seams seams; // the HTTP client also carries the model calls
};

// Ends with exactly one `completed` or `failed`, or silently once stopped. Never throws.
void runTurn(const TurnRequest& request);

// "max_steps" as a decimal integer clamped to 4...32; 16 when absent or unparsable.
int stepLimit(const std::map<std::string, std::string>& settings);
// "effort", else "reasoning_effort", else "default".
std::string reasoningEffort(const std::map<std::string, std::string>& settings);
// The paragraphs of the system prompt, joined by blank lines.
std::string systemPrompt(bool supportsWorkspaces, const std::string& workspaceRoot,
                         const std::vector<ZervaMCPServerConfig>& mcpServers);
// The system message, the compacted history (without a last user message equal to the prompt) and the
// prompt.
std::vector<NativeConversationMessage> conversation(const std::string& systemPromptText,
                                                    const std::vector<PylonMessage>& history,
                                                    const std::string& prompt);

} // namespace ZervaNativeAgentEngine
} // namespace zerva
