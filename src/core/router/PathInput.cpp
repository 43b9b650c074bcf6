#include "core/router/PathInput.hpp"

#include "core/router/ZervaRouter.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <array>

namespace zerva::PathInput {

namespace {

// Every query and body member a route reads as a path or folder.
constexpr std::array<std::string_view, 5> kPathKeys = {"path", "cwd", "cwd_prefix", "worktree_path",
                                                       "default_cwd"};

// Routes trim white space (line breaks included) around a folder before they use it.
bool hasControlByteInside(std::string_view value) {
    return hasControlByte(Text::trim(value));
}

} // namespace

bool hasControlByte(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::optional<std::string> refusedMember(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    for (std::string_view key : kPathKeys) {
        const Json* value = loose::member(object, key);
        if (value && value->is_string() && hasControlByteInside(value->get_ref<const std::string&>()))
            return std::string(key);
    }
    return std::nullopt;
}

std::optional<std::string> refusedField(const HTTPRequestData& request) {
    for (const auto& item : request.queryItems)
        if (std::find(kPathKeys.begin(), kPathKeys.end(), item.name) != kPathKeys.end() && item.value &&
            hasControlByteInside(*item.value))
            return item.name;
    // Valid JSON carries a control byte below 0x20 only as an escape; DEL may stand as it is.
    const std::string& body = request.body;
    if (body.find('\\') == std::string::npos && body.find('\x7f') == std::string::npos) return std::nullopt;
    loose::ParseOutcome parsed = loose::parseChecked(body);
    if (!parsed.value) return std::nullopt; // the route refuses what does not parse
    return refusedMember(*parsed.value);
}

std::string refusalMessage(const std::string& field) {
    return "Invalid path in \"" + field + "\": control characters are not allowed";
}

HTTPResponseKind refusal(const std::string& field) {
    return ZervaRouter::errorResponse(400, refusalMessage(field));
}

} // namespace zerva::PathInput
