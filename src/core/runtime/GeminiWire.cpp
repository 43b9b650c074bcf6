/*
 * Builds the streaming Gemini request for a neutral model call and collects the turn's output from
 * the returned candidate parts. readEvent checks each JSON object for an error, then hands the
 * parts of its first candidate to readPart, which sorts them into reasoning, answer text or tool
 * calls. Text fragments reach the caller's sinks at once, while calls wait in arrival order for
 * finish().
 */
#include "core/runtime/GeminiWire.hpp"

#include "platform/Random.hpp"
#include "platform/Text.hpp"

namespace zerva {

namespace {

// RFC 3986 unreserved characters stay; everything else ("/", "?", "#", ":" included) is escaped so the
// model name stays one path segment.
std::string percentEncodedSegment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned bytes matter: UTF-8 bytes from 0x80 up would be negative in a signed char and index
    // outside kHex.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // The high four bits come first: ":" is 0x3A, so digits 3 and 10 give "%3A".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

// The assistant role is called "model" on this wire, and tool results travel as user contents.
// System messages are skipped because geminiRequest puts them in "systemInstruction".
Json encodeContents(const std::vector<NativeConversationMessage>& messages) {
    using Role = NativeConversationRole;
    Json out = Json::array();
    for (const auto& m : messages) {
        switch (m.role) {
        case Role::system:
            break;
        case Role::user:
            out.push_back({{"role", "user"}, {"parts", Json::array({{{"text", m.content}}})}});
            break;
        case Role::tool:
            // A result is matched to its call by function name, so the tool call ID is not sent.
            // Each result becomes a content of its own.
            out.push_back({{"role", "user"},
                           {"parts", Json::array({{{"functionResponse",
                                                    {{"name", m.toolName.value_or("tool")},
                                                     {"response", {{"result", m.content}}}}}}})}});
            break;
        case Role::assistant: {
            Json parts = Json::array();
            if (!m.content.empty()) parts.push_back({{"text", m.content}});
            for (const auto& c : m.toolCalls)
                parts.push_back(
                    {{"functionCall", {{"name", c.name}, {"args", argumentsObject(c.argumentsJSON)}}}});
            // An assistant message with neither text nor calls is left out instead of being sent
            // with an empty parts list.
            if (!parts.empty()) out.push_back({{"role", "model"}, {"parts", std::move(parts)}});
            break;
        }
        }
    }
    return out;
}

} // namespace

NativeWireRequestOrError geminiRequest(const NativeModelCall& call) {
    // A model given as "models/abc" or as "abc" leads to the same URL, since the prefix is added
    // again below.
    std::string model = Text::replaceAll(call.model, "models/", "");
    // This has to be tested here because percentEncodedSegment leaves dots unescaped, so ".."
    // would survive into the path.
    if (Text::contains(model, "..")) return NativeProviderError::invalidModel(call.model);
    std::string url = std::string(dropOneTrailingSlash(call.endpointURL)) + "/models/" +
                      percentEncodedSegment(model) + ":streamGenerateContent?alt=sse";
    if (!isHttpURL(url)) return NativeProviderError::invalidEndpoint(call.endpointURL);

    Json body = {{"contents", encodeContents(call.messages)}};
    if (std::string system = joinedSystemText(call.messages); !system.empty())
        body["systemInstruction"] = {{"parts", Json::array({{{"text", system}}})}};
    if (!call.tools.empty()) {
        Json declarations = Json::array();
        for (const auto& t : call.tools)
            declarations.push_back(
                {{"name", t.name}, {"description", t.description}, {"parameters", t.schemaObject()}});
        body["tools"] = Json::array({{{"functionDeclarations", std::move(declarations)}}});
    }

    NativeWireRequest request{std::move(url), {{"Content-Type", "application/json"}}, std::move(body)};
    // In a header: a key in the URL would reach logs, proxies and error texts.
    if (!call.apiKey.empty()) request.headers.emplace_back("x-goog-api-key", call.apiKey);
    return request;
}

GeminiStreamReader::GeminiStreamReader(NativeDeltaSink onReasoningDelta, NativeDeltaSink onTextDelta)
    : onReasoning_(std::move(onReasoningDelta)), onText_(std::move(onTextDelta)) {}

bool GeminiStreamReader::readEvent(const SseEvent& event) {
    for (const Json& object : nativeEventObjects(event.data)) {
        if (!readError(object, &event)) return false;
        const Json* candidates = loose::array(object, "candidates");
        // An object without candidates is passed over, not treated as the end, so later objects in
        // the event are still read.
        if (!candidates || candidates->empty()) continue;
        const Json* content = loose::object(candidates->front(), "content");
        const Json* parts = content ? loose::array(*content, "parts") : nullptr;
        if (!parts) continue;
        for (const Json& part : *parts)
            if (part.is_object()) readPart(part);
    }
    return true;
}

// A part yields one thing at most: non-empty text wins, as reasoning when "thought" is true and as
// answer otherwise. A function call is looked for only when the text is missing or empty, and one
// without a name is ignored.
void GeminiStreamReader::readPart(const Json& part) {
    std::string text = loose::string(part, "text").value_or("");
    const Json* thought = loose::member(part, "thought");
    if (thought && thought->is_boolean() && thought->get<bool>() && !text.empty())
        return appendDelta(reasoning_, text, onReasoning_);
    if (!text.empty()) return appendDelta(text_, text, onText_);
    const Json* call = loose::object(part, "functionCall");
    if (!call) return;
    auto name = loose::string(*call, "name");
    if (!name) return;
    const Json* args = loose::member(*call, "args");
    // Object keys come out sorted, so equal arguments give equal texts.
    std::string argumentsJSON = "{}";
    if (args && (args->is_object() || args->is_array())) argumentsJSON = dumpCompact(*args);
    // The count before insertion numbers the calls, so the first is "gemini_0_" plus six random
    // characters. The number keeps ids distinct within one reader; the random part tells apart
    // calls from different turns.
    std::string id = "gemini_" + std::to_string(calls_.size()) + "_" + Uuid::make().substr(0, 6);
    calls_.push_back({std::move(id), *name, std::move(argumentsJSON)});
}

ProviderTurnOutput GeminiStreamReader::finish() {
    return {reasoning_, text_, calls_, {}};
}

namespace ZervaNativeProviderClient {

NativeProviderOutcome streamGemini(const NativeModelCall& call, HttpClient& http, std::stop_token stop) {
    GeminiStreamReader reader(call.onReasoningDelta, call.onTextDelta);
    return runNativeWireCall(geminiRequest(call), call, reader, http, stop);
}

} // namespace ZervaNativeProviderClient

} // namespace zerva
