#pragma once
// The launch plans of the protocol modes (Agent Client Protocol, OpenAI-compatible endpoints).
#include "core/adapters/AgentDriver.hpp"

#include <optional>

namespace zerva {

// How an Agent Client Protocol agent is started.
struct AcpLaunchPlan {
    std::string executable; // empty when nothing was found
    std::vector<std::string> arguments;
    std::map<std::string, std::string> extraEnv;
    std::string cwd; // the session's folder as stored
};
// The agent's manifest (by manifestID, from `manifestsDirectory`) supplies binaries, arguments and
// environment unless the profile sets its own; arguments default to ["acp"].
AcpLaunchPlan acpLaunchPlan(const AgentProfile& agent, const PylonSession& session,
                            const Path& manifestsDirectory);

// How an OpenAI-compatible endpoint is called.
struct OpenAICompatiblePlan {
    std::string endpointURL, apiKey, model;
    std::optional<double> temperature; // the setting "temperature" when it is a number in full
    std::optional<int64_t> maxTokens;  // the setting "max_tokens" when it is an integer in full
};
OpenAICompatiblePlan openAICompatiblePlan(const AgentProfile& agent, const PylonSession& session,
                                          const std::map<std::string, std::string>& settings);

} // namespace zerva
