/*
 * Maps conversation roles to and from their text names, builds messages, and turns a tool's schema
 * text into JSON with an empty object schema as fallback.
 */
#include "core/runtime/NativeConversation.hpp"

#include <array>

namespace zerva {

namespace {
// Both conversions use the enum value as index, so this order must match NativeConversationRole:
// user is 1 and gives "user".
constexpr std::array<std::string_view, 4> kRoleRaw = {"system", "user", "assistant", "tool"};
} // namespace

std::string_view rawValue(NativeConversationRole role) {
    return kRoleRaw[static_cast<size_t>(role)];
}

std::optional<NativeConversationRole> nativeConversationRoleFrom(std::string_view raw) {
    for (size_t i = 0; i < kRoleRaw.size(); ++i)
        if (kRoleRaw[i] == raw) return static_cast<NativeConversationRole>(i);
    return std::nullopt;
}

NativeConversationMessage::NativeConversationMessage(NativeConversationRole role, std::string content,
                                                     std::optional<std::string> toolCallID,
                                                     std::optional<std::string> toolName,
                                                     std::vector<ProviderToolCall> toolCalls)
    : role(role), content(std::move(content)), toolCallID(std::move(toolCallID)),
      toolName(std::move(toolName)), toolCalls(std::move(toolCalls)) {}

Json ZervaNativeToolSpec::schemaObject() const {
    auto parsed = loose::parse(parametersSchemaJSON);
    // Valid JSON that is a bare number, string or boolean is no usable schema and gets the
    // fallback too.
    if (parsed && (parsed->is_object() || parsed->is_array())) return *parsed;
    return Json{{"type", "object"}, {"properties", Json::object()}};
}

} // namespace zerva
