#pragma once
// The Gemini streamGenerateContent wire of the built-in agent: the streaming request (contents with a
// separate system instruction, function calls and responses as parts; the key in a header, never the URL)
// and the reader of its candidate parts (thoughts as reasoning, text as answer, whole function calls).
#include "core/runtime/NativeStreamExchange.hpp"

namespace zerva {

// The request of `call`: invalidModel for a model with ".." (it would climb out of the models path),
// invalidEndpoint when the URL is no http(s) URL.
NativeWireRequestOrError geminiRequest(const NativeModelCall& call);

class GeminiStreamReader final : public NativeStreamReader {
public:
    GeminiStreamReader(NativeDeltaSink onReasoningDelta, NativeDeltaSink onTextDelta);
    bool readEvent(const SseEvent& event) override;
    ProviderTurnOutput finish() override;

private:
    void readPart(const Json& part);

    NativeDeltaSink onReasoning_, onText_;
    std::string reasoning_, text_;
    std::vector<ProviderToolCall> calls_;
};

namespace ZervaNativeProviderClient {
// One model call on the Gemini wire; the caller has checked the endpoint, key and model. No effort is sent.
NativeProviderOutcome streamGemini(const NativeModelCall& call, HttpClient& http, std::stop_token stop);
} // namespace ZervaNativeProviderClient

} // namespace zerva
