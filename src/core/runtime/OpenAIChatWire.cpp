/*
 * Speaks the streaming chat-completions protocol in both directions. openAIChatRequest turns a
 * model call into URL, headers and JSON body, and runNativeWireCall exchanges it while feeding a
 * reader made for that one call. Deltas go out through the sinks as they arrive and also collect
 * in the reader, where tool calls grow piece by piece under their index. finish() comes last: it
 * turns the collected state into the turn's output, and parses the plain lines as one JSON answer
 * only when the events brought nothing.
 */
#include "core/runtime/OpenAIChatWire.hpp"

#include "platform/Random.hpp"
#include "platform/Text.hpp"

namespace zerva {

namespace {

constexpr std::string_view kCompletionsPath = "/chat/completions";
// A plain answer beyond this is not one a chat service sends; it is left unparsed.
constexpr size_t kPlainAnswerLimit = 16u << 20;

// Tool arguments travel as a string holding JSON, not as a nested object. A tool result names the
// id of the call it answers, so that id must equal the one sent in the assistant message before
// it.
Json encodeMessage(const NativeConversationMessage& m) {
    using Role = NativeConversationRole;
    switch (m.role) {
    case Role::system:
    case Role::user:
        return {{"role", rawValue(m.role)}, {"content", m.content}};
    case Role::assistant: {
        Json out = {{"role", "assistant"}};
        // A reply made of tool calls alone carries no content key at all.
        if (!m.content.empty()) out["content"] = m.content;
        if (!m.toolCalls.empty()) {
            Json calls = Json::array();
            for (const auto& c : m.toolCalls)
                calls.push_back({{"id", c.id},
                                 {"type", "function"},
                                 {"function", {{"name", c.name}, {"arguments", c.argumentsJSON}}}});
            out["tool_calls"] = std::move(calls);
        }
        return out;
    }
    case Role::tool:
        return {{"role", "tool"}, {"tool_call_id", m.toolCallID.value_or("")}, {"content", m.content}};
    }
    return Json::object();
}

// Only the reasoning model families take the effort; others answer 400 to the unknown key.
bool takesReasoningEffort(std::string_view model) {
    return Text::startsWith(model, "o1") || Text::startsWith(model, "o3") || Text::startsWith(model, "o4") ||
           Text::contains(model, "gpt-5");
}

// Compatible services use either key for the reasoning text; reasoning_content wins when both are
// there.
std::optional<std::string> reasoningOf(const Json& object) {
    if (auto r = loose::string(object, "reasoning_content")) return r;
    return loose::string(object, "reasoning");
}

// Streamed events hold the reply under "delta" and plain answers under "message", hence the key.
// Null covers a missing or empty choices list, which the callers skip.
const Json* firstChoiceMember(const Json& event, std::string_view key) {
    const Json* choices = loose::array(event, "choices");
    if (!choices || choices->empty()) return nullptr;
    return loose::object(choices->front(), key);
}

// The index starts again at 0 with each reply, so the random part keeps the ids of different
// replies in one conversation apart.
std::string madeUpCallID(int64_t index) {
    return "call_" + std::to_string(index) + "_" + Uuid::make().substr(0, 6);
}

} // namespace

NativeWireRequestOrError openAIChatRequest(const NativeModelCall& call) {
    std::string url(dropOneTrailingSlash(call.endpointURL));
    if (!Text::endsWith(url, kCompletionsPath)) url += kCompletionsPath;
    if (!isHttpURL(url)) return NativeProviderError::invalidEndpoint(call.endpointURL);

    Json messages = Json::array();
    for (const auto& m : call.messages)
        messages.push_back(encodeMessage(m));
    Json body = {{"model", call.model}, {"messages", std::move(messages)}, {"stream", true}};
    if (!call.tools.empty()) {
        Json tools = Json::array();
        for (const auto& t : call.tools)
            tools.push_back(
                {{"type", "function"},
                 {"function",
                  {{"name", t.name}, {"description", t.description}, {"parameters", t.schemaObject()}}}});
        body["tools"] = std::move(tools);
    }
    std::string effort = effortWord(call.reasoningEffort);
    if (!effort.empty() && effort != "default" && takesReasoningEffort(call.model))
        body["reasoning_effort"] = effort;

    NativeWireRequest request{std::move(url), {{"Content-Type", "application/json"}}, std::move(body)};
    if (!call.apiKey.empty()) request.headers.emplace_back("Authorization", "Bearer " + call.apiKey);
    return request;
}

OpenAIChatStreamReader::OpenAIChatStreamReader(NativeDeltaSink onReasoningDelta, NativeDeltaSink onTextDelta)
    : onReasoning_(std::move(onReasoningDelta)), onText_(std::move(onTextDelta)) {}

// Once a line would pass the limit the overflow flag stays set, and readPlainAnswer() then ignores
// the buffer, since it lacks a part.
void OpenAIChatStreamReader::readPlainLine(std::string_view line) {
    if (fallback_.size() + line.size() > kPlainAnswerLimit)
        fallbackOverflow_ = true;
    else
        fallback_.append(line);
}

// False ends the reading: at the "[DONE]" marker, which is no JSON and so is tested before
// parsing, or when readError() rejects an object. Objects of the same event read before the
// rejected one keep their effect.
bool OpenAIChatStreamReader::readEvent(const SseEvent& event) {
    if (trimSpacesAndTabs(event.data) == "[DONE]") return false;
    for (const Json& object : nativeEventObjects(event.data)) {
        if (!readError(object, &event)) return false;
        readChunk(object);
    }
    return true;
}

void OpenAIChatStreamReader::readChunk(const Json& event) {
    const Json* delta = firstChoiceMember(event, "delta");
    if (!delta) return;
    if (auto r = reasoningOf(*delta)) appendDelta(reasoning_, *r, onReasoning_);
    if (auto c = loose::string(*delta, "content")) appendDelta(text_, *c, onText_);
    if (const Json* calls = loose::array(*delta, "tool_calls")) {
        for (const Json& piece : *calls) {
            if (!piece.is_object()) continue;
            int64_t index = loose::integer(piece, "index").value_or(0);
            // Creates the entry on the first piece of an index and finds it again for later ones,
            // so pieces of several calls may interleave.
            Fragment& entry = calls_[index];
            // Id and name usually come whole in the first piece; an empty string in a later one
            // must not wipe them. Arguments are split anywhere, even inside a word, so they are
            // joined unchanged: {"pa and th":"a"} give {"path":"a"}.
            if (auto id = loose::string(piece, "id"); id && !id->empty()) entry.id = *id;
            if (const Json* function = loose::object(piece, "function")) {
                if (auto name = loose::string(*function, "name"); name && !name->empty()) entry.name = *name;
                if (auto args = loose::string(*function, "arguments")) entry.args += *args;
            }
        }
    }
}

// Fills the same members as the streamed path, so the rest of finish() serves both, and the sinks
// receive the whole text as a single delta.
void OpenAIChatStreamReader::readPlainAnswer() {
    if (fallbackOverflow_) return;
    auto answer = loose::parse(fallback_);
    if (!answer || !readError(*answer)) return;
    const Json* message = firstChoiceMember(*answer, "message");
    if (!message) return;
    if (auto r = reasoningOf(*message)) appendDelta(reasoning_, *r, onReasoning_);
    if (auto c = loose::string(*message, "content")) appendDelta(text_, *c, onText_);
    const Json* calls = loose::array(*message, "tool_calls");
    if (!calls) return;
    int64_t number = 0;
    for (const Json& call : *calls) {
        if (!call.is_object()) continue;
        // Numbered before the name is checked, so a nameless call leaves a gap: of three calls
        // with the second nameless, the third keeps index 2 and, without an id, becomes "call_2".
        const int64_t index = number++;
        Json function = Json::object();
        if (const Json* f = loose::object(call, "function")) function = *f;
        Fragment entry{loose::string(call, "id").value_or("call_" + std::to_string(index)),
                       loose::string(function, "name").value_or(""),
                       loose::string(function, "arguments").value_or("{}")};
        if (!entry.name.empty()) calls_[index] = std::move(entry);
    }
}

ProviderTurnOutput OpenAIChatStreamReader::finish() {
    if (text_.empty() && reasoning_.empty() && calls_.empty() && !fallback_.empty()) readPlainAnswer();
    ProviderTurnOutput out{reasoning_, text_, {}, {}};
    // The map iterates by ascending index, so the calls leave in the order the service numbered
    // them, not in the order their pieces arrived. A call that never got a name cannot be run and
    // is dropped.
    for (const auto& [index, entry] : calls_) {
        if (entry.name.empty()) continue;
        std::string args = Text::trim(entry.args);
        // Blank arguments become an empty object, so a tool without parameters still gets valid
        // JSON.
        out.toolCalls.push_back({entry.id.empty() ? madeUpCallID(index) : entry.id, entry.name,
                                 args.empty() ? "{}" : std::move(args)});
    }
    return out;
}

namespace ZervaNativeProviderClient {

NativeProviderOutcome streamOpenAI(const NativeModelCall& call, HttpClient& http, std::stop_token stop) {
    OpenAIChatStreamReader reader(call.onReasoningDelta, call.onTextDelta);
    return runNativeWireCall(openAIChatRequest(call), call, reader, http, stop);
}

} // namespace ZervaNativeProviderClient

} // namespace zerva
