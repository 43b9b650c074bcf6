// The OpenAI-compatible endpoint. Not served yet.
#include "core/router/ZervaRouter.hpp"
#include "platform/Text.hpp"

namespace zerva {

std::string ZervaRouter::extractLastUserPrompt(const Json& messages) {
    if (!messages.is_array()) return "";
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (!it->is_object()) continue;
        auto role = it->find("role");
        if (role == it->end() || !role->is_string() || Text::lowercase(role->get<std::string>()) != "user")
            continue;
        auto content = it->find("content");
        if (content == it->end()) continue;
        if (content->is_string() && !content->get<std::string>().empty()) return content->get<std::string>();
        if (content->is_array()) {
            std::vector<std::string> parts;
            for (const Json& part : *content) {
                if (!part.is_object()) continue;
                auto text = part.find("text");
                if (text != part.end() && text->is_string()) parts.push_back(text->get<std::string>());
            }
            std::string joined = Text::join(parts, "\n");
            if (!joined.empty()) return joined;
        }
    }
    return "";
}

std::optional<HTTPResponseKind> ZervaRouter::handleOpenAIRoutes(const RouteTarget&, const HTTPRequestData&) {
    return std::nullopt;
}

} // namespace zerva
