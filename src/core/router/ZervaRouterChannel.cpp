// The live channel: the socket registry and the JSON-RPC methods. Only "prompt.submit" is served so far;
// every other request with an id is answered "Method not found".
#include "core/router/ZervaRouter.hpp"

namespace zerva {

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
    const std::string method = methodIt->get<std::string>();
    if (method == "prompt.submit") {
        auto paramsIt = message->find("params");
        const Json params = paramsIt != message->end() && paramsIt->is_object() ? *paramsIt : Json::object();
        handlePromptSubmit(sink, connectionID, id, params);
        return;
    }
    sendRPCError(*sink, id, -32601, "Method not found: " + method);
}

HTTPResponseKind ZervaRouter::handleForkSession(const Json&, const std::optional<std::string>&) {
    return jsonResponse(404, {{"ok", false}, {"error", {{"message", "未找到原会话："}}}});
}

} // namespace zerva
