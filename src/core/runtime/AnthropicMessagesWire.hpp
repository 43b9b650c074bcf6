#pragma once
// The Anthropic Messages wire of the built-in agent: the streaming request (system text lifted out, tool
// calls and results as content blocks, extended thinking by effort) and the reader of its typed events.
// A tool-using step's thinking blocks come back on the output so the next request of the turn can send them
// first, unchanged, as the service demands once thinking is on.
#include "core/runtime/NativeStreamExchange.hpp"

#include <cstdint>
#include <map>

namespace zerva {

// The request of `call`, or invalidEndpoint when the messages URL is no http(s) URL.
NativeWireRequestOrError anthropicMessagesRequest(const NativeModelCall& call);

class AnthropicMessagesStreamReader final : public NativeStreamReader {
public:
    AnthropicMessagesStreamReader(NativeDeltaSink onReasoningDelta, NativeDeltaSink onTextDelta);
    bool readEvent(const SseEvent& event) override;
    ProviderTurnOutput finish() override;

private:
    struct ToolUse {
        std::string id, name, json;
    };
    void readObject(const Json& event);
    void readDelta(int64_t index, const Json& delta);

    NativeDeltaSink onReasoning_, onText_;
    std::string reasoning_, text_;
    std::map<int64_t, ToolUse> toolUses_;
    std::map<int64_t, Json> thinkingBlocks_; // "thinking" and "redacted_thinking" blocks by index
};

namespace ZervaNativeProviderClient {
// One model call on the Anthropic Messages wire; the caller has checked the endpoint, key and model.
NativeProviderOutcome streamAnthropic(const NativeModelCall& call, HttpClient& http, std::stop_token stop);
} // namespace ZervaNativeProviderClient

} // namespace zerva
