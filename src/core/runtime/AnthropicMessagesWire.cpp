/*
 * Turns a neutral model call into an Anthropic Messages request and rebuilds the turn's output
 * from the streamed events. On the way back, readEvent passes each JSON object through the error
 * check, then readObject opens tool and thinking blocks by index and readDelta appends fragments
 * to them. Text and reasoning also go to the caller's sinks as they arrive, while tool calls
 * appear only in finish(), which belongs after the last event.
 */
#include "core/runtime/AnthropicMessagesWire.hpp"

#include "platform/Text.hpp"

namespace zerva {

namespace {

constexpr std::string_view kMessagesPath = "/messages";
// The service counts thinking against this cap too: with the largest budget of 4096, 4096 tokens
// remain for text and tool calls.
constexpr int kMaxTokens = 8192;

// Extended thinking for the high efforts only; the budget stays well under max_tokens.
std::optional<int> thinkingBudget(std::string_view reasoningEffort) {
    std::string word = effortWord(reasoningEffort);
    if (word == "high") return 2048;
    if (word == "max" || word == "xhigh") return 4096;
    return std::nullopt;
}

// System messages are skipped here because anthropicMessagesRequest sends their joined text in the
// separate "system" field.
Json encodeMessages(const std::vector<NativeConversationMessage>& messages) {
    using Role = NativeConversationRole;
    Json out = Json::array();
    for (const auto& m : messages) {
        switch (m.role) {
        case Role::system:
            break;
        case Role::user:
            out.push_back({{"role", "user"}, {"content", m.content}});
            break;
        case Role::assistant: {
            Json blocks = Json::array();
            // Thinking goes in before text and tool calls, the order the service requires when a
            // thinking step is replayed.
            for (const Json& block : m.thinkingBlocks)
                blocks.push_back(block);
            // The service rejects empty text blocks, so a step that only called tools gets none.
            if (!m.content.empty()) blocks.push_back({{"type", "text"}, {"text", m.content}});
            for (const auto& c : m.toolCalls)
                blocks.push_back({{"type", "tool_use"},
                                  {"id", c.id},
                                  {"name", c.name},
                                  {"input", argumentsObject(c.argumentsJSON)}});
            if (!blocks.empty()) out.push_back({{"role", "assistant"}, {"content", std::move(blocks)}});
            break;
        }
        // Two tool messages after an assistant step become one user message with two tool_result
        // blocks. An ordinary user message holds its content as a string, so the array test below
        // keeps results from being appended to it.
        case Role::tool: {
            Json block = {
                {"type", "tool_result"}, {"tool_use_id", m.toolCallID.value_or("")}, {"content", m.content}};
            // Consecutive results answer one assistant step: they share one user message.
            if (!out.empty() && out.back()["role"] == "user" && out.back()["content"].is_array())
                out.back()["content"].push_back(std::move(block));
            else
                out.push_back({{"role", "user"}, {"content", Json::array({std::move(block)})}});
            break;
        }
        }
    }
    return out;
}

} // namespace

NativeWireRequestOrError anthropicMessagesRequest(const NativeModelCall& call) {
    std::string url(dropOneTrailingSlash(call.endpointURL));
    // An endpoint ending in "/v1" or "/v1/" leads to "/v1/messages"; one that already ends in
    // "/messages" is not extended again.
    if (!Text::endsWith(url, kMessagesPath)) url += kMessagesPath;
    if (!isHttpURL(url)) return NativeProviderError::invalidEndpoint(call.endpointURL);

    Json body = {{"model", call.model},
                 {"max_tokens", kMaxTokens},
                 {"messages", encodeMessages(call.messages)},
                 {"stream", true}};
    if (std::string system = joinedSystemText(call.messages); !system.empty()) body["system"] = system;
    if (!call.tools.empty()) {
        Json tools = Json::array();
        for (const auto& t : call.tools)
            tools.push_back(
                {{"name", t.name}, {"description", t.description}, {"input_schema", t.schemaObject()}});
        body["tools"] = std::move(tools);
    }
    if (auto budget = thinkingBudget(call.reasoningEffort))
        body["thinking"] = {{"type", "enabled"}, {"budget_tokens", *budget}};

    NativeWireRequest request{std::move(url),
                              {{"Content-Type", "application/json"}, {"anthropic-version", "2023-06-01"}},
                              std::move(body)};
    if (!call.apiKey.empty()) request.headers.emplace_back("x-api-key", call.apiKey);
    return request;
}

AnthropicMessagesStreamReader::AnthropicMessagesStreamReader(NativeDeltaSink onReasoningDelta,
                                                             NativeDeltaSink onTextDelta)
    : onReasoning_(std::move(onReasoningDelta)), onText_(std::move(onTextDelta)) {}

// A false from readError ends the event at once; objects handled earlier in the same event keep
// their effect.
bool AnthropicMessagesStreamReader::readEvent(const SseEvent& event) {
    for (const Json& object : nativeEventObjects(event.data)) {
        if (!readError(object, &event)) return false;
        readObject(object);
    }
    return true;
}

void AnthropicMessagesStreamReader::readObject(const Json& event) {
    auto type = loose::string(event, "type");
    if (!type) return;
    // The index ties deltas to the block that was started under it; an event without one counts as
    // block 0.
    const int64_t index = loose::integer(event, "index").value_or(0);
    if (*type == "content_block_start") {
        const Json* block = loose::object(event, "content_block");
        if (!block) return;
        std::string blockType = loose::string(*block, "type").value_or("");
        if (blockType == "tool_use") {
            // Arguments start empty and are filled by later input_json_delta events. Without an
            // id, block 2 gets "tool_2", so its result can still refer to it.
            toolUses_[index] = {loose::string(*block, "id").value_or("tool_" + std::to_string(index)),
                                loose::string(*block, "name").value_or(""), ""};
        } else if (blockType == "thinking" || blockType == "redacted_thinking") {
            // A thinking block is replayed unchanged: it is kept whole.
            thinkingBlocks_[index] = *block;
        }
    } else if (*type == "content_block_delta") {
        if (const Json* delta = loose::object(event, "delta")) readDelta(index, *delta);
    }
}

void AnthropicMessagesStreamReader::readDelta(int64_t index, const Json& delta) {
    auto type = loose::string(delta, "type");
    if (!type) return;
    // Looks up the open block for this index and gives null for a redacted one, so deltas cannot
    // alter a block that must go back as received.
    auto thinkingBlock = [&]() -> Json* {
        auto it = thinkingBlocks_.find(index);
        return it == thinkingBlocks_.end() || it->second.value("type", "") != "thinking" ? nullptr
                                                                                         : &it->second;
    };
    if (*type == "thinking_delta") {
        std::string piece = loose::string(delta, "thinking").value_or("");
        // Reasoning is collected and reported even when no thinking block was started at this
        // index; only the replay copy depends on one.
        appendDelta(reasoning_, piece, onReasoning_);
        if (Json* block = thinkingBlock())
            (*block)["thinking"] = loose::string(*block, "thinking").value_or("") + piece;
    } else if (*type == "signature_delta") {
        if (Json* block = thinkingBlock())
            (*block)["signature"] = loose::string(*block, "signature").value_or("") +
                                    loose::string(delta, "signature").value_or("");
    } else if (*type == "text_delta") {
        appendDelta(text_, loose::string(delta, "text").value_or(""), onText_);
    } else if (*type == "input_json_delta") {
        // Pieces are cut at arbitrary points and are not valid JSON alone, so they are only
        // joined: {"a" followed by :1} gives {"a":1}.
        auto it = toolUses_.find(index);
        auto piece = loose::string(delta, "partial_json");
        if (it != toolUses_.end() && piece) it->second.json += *piece;
    }
}

// The maps are ordered by index, so calls and thinking blocks come out in block order. A tool use
// without a name is left out, and one whose arguments are blank gets "{}".
ProviderTurnOutput AnthropicMessagesStreamReader::finish() {
    ProviderTurnOutput out{reasoning_, text_, {}, {}};
    for (const auto& [index, use] : toolUses_) {
        if (use.name.empty()) continue;
        std::string args = Text::trim(use.json);
        out.toolCalls.push_back({use.id, use.name, args.empty() ? "{}" : std::move(args)});
    }
    // Only a step that continues (it called tools) needs its thinking replayed.
    if (!out.toolCalls.empty())
        for (const auto& [index, block] : thinkingBlocks_)
            out.thinkingBlocks.push_back(block);
    return out;
}

namespace ZervaNativeProviderClient {

NativeProviderOutcome streamAnthropic(const NativeModelCall& call, HttpClient& http, std::stop_token stop) {
    AnthropicMessagesStreamReader reader(call.onReasoningDelta, call.onTextDelta);
    return runNativeWireCall(anthropicMessagesRequest(call), call, reader, http, stop);
}

} // namespace ZervaNativeProviderClient

} // namespace zerva
