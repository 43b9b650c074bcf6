#pragma once
// The provider-neutral conversation of the built-in agent: what one model call is given (messages and the
// tools on offer) and what it returns. Plain value records; the wires turn them into each provider's form.
#include "platform/Json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

enum class NativeConversationRole { system, user, assistant, tool };

std::string_view rawValue(NativeConversationRole role);
std::optional<NativeConversationRole> nativeConversationRoleFrom(std::string_view raw);

// One tool call the model asked for. `argumentsJSON` is a JSON text ("{}" when the model sent none).
struct ProviderToolCall {
    std::string id;
    std::string name;
    std::string argumentsJSON;
    bool operator==(const ProviderToolCall&) const = default;
};

struct NativeConversationMessage {
    NativeConversationRole role = NativeConversationRole::user;
    std::string content;                     // for a tool message, the tool's output
    std::optional<std::string> toolCallID;   // tool messages: the call they answer
    std::optional<std::string> toolName;     // tool messages: the tool's name
    std::vector<ProviderToolCall> toolCalls; // assistant messages that asked for tools
    // Anthropic thinking blocks of a tool-using step, replayed unchanged in the next request of the same
    // turn as that service requires. Held in memory for the turn only: never stored or shown.
    std::vector<Json> thinkingBlocks;

    NativeConversationMessage() = default;
    NativeConversationMessage(NativeConversationRole role, std::string content,
                              std::optional<std::string> toolCallID = std::nullopt,
                              std::optional<std::string> toolName = std::nullopt,
                              std::vector<ProviderToolCall> toolCalls = {});
    bool operator==(const NativeConversationMessage&) const = default;
};

// The outcome of one model call: all reasoning and answer fragments joined, and the tool calls in the order
// the wire gives them.
struct ProviderTurnOutput {
    std::string reasoning;
    std::string text;
    std::vector<ProviderToolCall> toolCalls;
    // Set by the Anthropic wire when the step called tools; copy onto the step's assistant message.
    std::vector<Json> thinkingBlocks;
};

// One tool offered to the model; `parametersSchemaJSON` is a JSON-schema text.
struct ZervaNativeToolSpec {
    std::string name;
    std::string description;
    std::string parametersSchemaJSON;

    // The schema as a JSON value; {"type": "object", "properties": {}} when the text is not JSON.
    Json schemaObject() const;
};

} // namespace zerva
