#pragma once
// The inputs and the outcome of one model call of the built-in agent, shared by the dispatch and the three
// provider wires.
#include "core/runtime/NativeConversation.hpp"
#include "core/runtime/NativeProviderError.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zerva {

// Receives one non-empty fragment; called on the thread that reads the answer, in arrival order.
using NativeDeltaSink = std::function<void(const std::string& fragment)>;

struct NativeModelCall {
    std::string endpointURL;
    std::string apiKey; // may be empty for local services
    std::string model;
    std::vector<NativeConversationMessage> messages; // the whole conversation, system messages first
    std::vector<ZervaNativeToolSpec> tools;
    std::string reasoningEffort; // free text such as "default" or "high"; the Gemini wire ignores it
    int timeoutSeconds = 120;    // longest wait for more data
    NativeDeltaSink onReasoningDelta;
    NativeDeltaSink onTextDelta;
};

// Either the call's output or why there is none.
struct NativeProviderOutcome {
    ProviderTurnOutput output;
    std::optional<NativeProviderError> error;
    bool ok() const { return !error; }
};

} // namespace zerva
