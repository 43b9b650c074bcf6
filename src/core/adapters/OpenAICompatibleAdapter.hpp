#pragma once
// Drives an agent that is only an OpenAI-compatible chat-completions service: the session history and the
// prompt go out as one streaming request, and the answer (server-sent events, or one plain JSON body)
// comes back as reasoning and text deltas and one terminal event. Keeps no state, starts no process.
// Thread rule: run() blocks its caller until the answer is over and calls onEvent on that thread, in order.
// It never throws: every failure is one `failed` event with a Chinese text; a call whose stop token fires
// emits nothing more.
#include "core/adapters/AgentDriver.hpp"
#include "core/adapters/AgentTurnEvent.hpp"
#include "core/models/PylonSession.hpp"
#include "platform/HttpClient.hpp"
#include "platform/Json.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace zerva::OpenAICompatibleAdapter {

using EventSink = std::function<void(const AgentTurnEvent& event)>;

// The completions URL for a base URL: trimmed of white space and "/" at both ends, then "/chat/completions"
// added unless it already ends so. Empty when the trimmed text is empty.
std::string completionsURL(std::string_view endpointURL);

// The "messages" array: system, user and assistant messages of the history with trimmed, non-blank content;
// then the trimmed prompt, replacing a last user message (so a history that already holds the prompt does
// not send it twice) or appended after anything else. An empty prompt adds nothing.
Json requestMessages(const std::vector<PylonMessage>& history, std::string_view prompt);

// Sends the request and reports the answer. `timeoutSeconds` limits the wait for more data (at least 30 s).
// `http` is the client to use (tests pass their own); null means the shared libcurl client.
void run(std::string_view endpointURL, std::string_view apiKey, std::string_view model,
         const std::vector<PylonMessage>& history, std::string_view prompt, std::optional<double> temperature,
         std::optional<int64_t> maxTokens, int timeoutSeconds, const EventSink& onEvent,
         std::stop_token stop = {}, std::shared_ptr<HttpClient> http = nullptr);

} // namespace zerva::OpenAICompatibleAdapter

namespace zerva {
// The driver of the openAICompatible mode: the agent's endpoint, key and model and the turn's settings
// through run(); the run's interrupt cancels the request, after which nothing is reported.
std::unique_ptr<AgentDriver> makeOpenAICompatibleDriver();
} // namespace zerva
