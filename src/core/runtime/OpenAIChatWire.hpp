#pragma once
// The OpenAI chat-completions wire of the built-in agent: the streaming request and the reader of its
// server-sent events (reasoning, answer text and tool calls assembled from fragments by index), with the
// plain one-body JSON answer of services that ignore streaming as a fallback.
#include "core/runtime/NativeStreamExchange.hpp"

#include <cstdint>
#include <map>

namespace zerva {

// The request of `call`, or invalidEndpoint when the completions URL is no http(s) URL.
NativeWireRequestOrError openAIChatRequest(const NativeModelCall& call);

class OpenAIChatStreamReader final : public NativeStreamReader {
public:
    // Either sink may be empty.
    OpenAIChatStreamReader(NativeDeltaSink onReasoningDelta, NativeDeltaSink onTextDelta);
    bool readEvent(const SseEvent& event) override;
    void readPlainLine(std::string_view line) override;
    ProviderTurnOutput finish() override;

private:
    struct Fragment {
        std::string id, name, args;
    };
    void readChunk(const Json& event);
    void readPlainAnswer();

    NativeDeltaSink onReasoning_, onText_;
    std::string reasoning_, text_;
    std::map<int64_t, Fragment> calls_;
    std::string fallback_;
    bool fallbackOverflow_ = false;
};

namespace ZervaNativeProviderClient {
// One model call on the OpenAI-compatible wire; the caller has checked the endpoint, key and model.
NativeProviderOutcome streamOpenAI(const NativeModelCall& call, HttpClient& http, std::stop_token stop);
} // namespace ZervaNativeProviderClient

} // namespace zerva
