// The live-channel registry: sockets held weakly by connection id, the event and error shapes, and
// broadcasting. No channel method is served yet: every request with an id is answered "Method not found".
#include "core/router/ZervaRouter.hpp"
#include "platform/Text.hpp"

#include <algorithm>

namespace zerva {

void ZervaRouter::sendEvent(WebSocketClientSink& sink, const std::string& type, const Json& payload) {
    sink.sendJSON(
        {{"jsonrpc", "2.0"}, {"method", "event"}, {"params", {{"type", type}, {"payload", payload}}}});
}

void ZervaRouter::sendRPCError(WebSocketClientSink& sink, const Json* id, int code,
                               const std::string& message) {
    if (!id) return;
    sink.sendJSON({{"jsonrpc", "2.0"}, {"id", *id}, {"error", {{"code", code}, {"message", message}}}});
}

void ZervaRouter::registerWebSocket(const std::shared_ptr<WebSocketClientSink>& sink,
                                    const std::optional<std::string>& agentID,
                                    const std::optional<std::string>& targetID) {
    if (!sink) return;
    std::lock_guard lock(mutex_);
    sockets_[sink->connectionID()] = SocketState{sink, agentID, targetID, std::nullopt};
}

void ZervaRouter::unregisterWebSocket(const std::string& connectionID) {
    std::lock_guard lock(mutex_);
    sockets_.erase(connectionID);
}

void ZervaRouter::handleWebSocketText(const std::string& text, const std::string& connectionID) {
    std::optional<Json> message = loose::parse(text);
    if (!message || !message->is_object()) return;
    auto methodIt = message->find("method");
    if (methodIt == message->end() || !methodIt->is_string()) return;
    auto idIt = message->find("id");
    const Json* id = idIt == message->end() ? nullptr : &*idIt;

    std::shared_ptr<WebSocketClientSink> sink;
    {
        std::lock_guard lock(mutex_);
        if (auto it = sockets_.find(connectionID); it != sockets_.end()) sink = it->second.sink.lock();
    }
    if (!sink) return;
    sendRPCError(*sink, id, -32601, "Method not found: " + methodIt->get<std::string>());
}

void ZervaRouter::broadcastInteractionEvent(const std::string& type,
                                            const std::optional<std::string>& agentID, const Json& payload,
                                            const std::shared_ptr<WebSocketClientSink>& primarySink) {
    std::vector<std::shared_ptr<WebSocketClientSink>> recipients;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, state] : sockets_) {
            if (agentID && !agentID->empty() && state.defaultAgentID && !state.defaultAgentID->empty() &&
                !Text::equalsIgnoringCase(*agentID, *state.defaultAgentID))
                continue;
            if (auto sink = state.sink.lock()) recipients.push_back(std::move(sink));
        }
    }
    if (primarySink) {
        bool present = std::any_of(recipients.begin(), recipients.end(), [&](const auto& sink) {
            return sink->connectionID() == primarySink->connectionID();
        });
        if (!present) recipients.insert(recipients.begin(), primarySink);
    }
    for (const auto& sink : recipients)
        sendEvent(*sink, type, payload);
}

} // namespace zerva
