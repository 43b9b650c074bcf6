// Session routes. The dictionaries are real; no route is served yet and native histories are not merged.
#include "core/router/ZervaRouter.hpp"

namespace zerva {

Json ZervaRouter::sessionJSON(const PylonSession& session) {
    int64_t count = static_cast<int64_t>(session.messages.size());
    if (count == 0 && session.externalSessionID) count = session.revision;
    return {{"stored_session_id", session.id}, {"id", session.id},
            {"title", session.title},          {"cwd", session.cwd},
            {"updated_at", Dates::toIso8601(session.updatedAt)},
            {"message_count", count},          {"provider", session.provider},
            {"model", session.model}};
}

Json ZervaRouter::messageJSON(const PylonMessage& message) {
    Json json = {{"id", message.id},
                 {"role", std::string(PylonMessage::roleText(message.role))},
                 {"content", message.content},
                 {"text", message.content},
                 {"timestamp", Dates::toIso8601(message.createdAt)}};
    if (message.reasoning && !message.reasoning->empty()) json["reasoning"] = *message.reasoning;
    if (message.toolName) json["tool_name"] = *message.toolName;
    if (message.toolStatus) json["tool_status"] = *message.toolStatus;
    return json;
}

std::optional<std::vector<PylonMessage>>
ZervaRouter::resolveMergedMessages(const std::string&, const std::optional<PylonSession>& stored,
                                   const AgentProfile&) {
    if (!stored) return std::nullopt;
    return stored->messages;
}

std::vector<PylonMessage> ZervaRouter::mergeStoredAndNativeMessages(const std::vector<PylonMessage>& stored,
                                                                    const std::vector<PylonMessage>&, bool) {
    return stored;
}

std::optional<HTTPResponseKind> ZervaRouter::handleSessionRoutes(const RouteTarget&, const HTTPRequestData&) {
    return std::nullopt;
}

} // namespace zerva
