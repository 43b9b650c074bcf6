#include "core/mcp/ZervaMCPServer.hpp"

#include "platform/Text.hpp"

#include <istream>
#include <ostream>

namespace zerva {

ZervaMCPServer::ZervaMCPServer(std::shared_ptr<ConfigStore> configStore,
                               std::shared_ptr<SpaceOrchestrator> spaceOrchestrator, LogCallback onLog,
                               NotificationCallback onNotificationBroadcast)
    : configStore_(std::move(configStore)), spaceOrchestrator_(std::move(spaceOrchestrator)),
      onLog_(std::move(onLog)), onNotificationBroadcast_(std::move(onNotificationBroadcast)) {}

Json ZervaMCPServer::successResponse(const Json* id, Json result) {
    Json answer = {{"jsonrpc", "2.0"}, {"result", std::move(result)}};
    if (id) answer["id"] = *id;
    return answer;
}

Json ZervaMCPServer::errorResponse(const Json* id, int code, const std::string& message) {
    Json answer = {{"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", message}}}};
    if (id) answer["id"] = *id;
    return answer;
}

Json ZervaMCPServer::toolTextResult(const std::string& text, bool isError) {
    return {{"content", Json::array({{{"type", "text"}, {"text", text}}})}, {"isError", isError}};
}

std::optional<Json> ZervaMCPServer::handleJSONRPC(const Json& message) const {
    if (!message.is_object()) return std::nullopt;
    auto idIt = message.find("id");
    const Json* id = idIt == message.end() ? nullptr : &*idIt;
    auto methodIt = message.find("method");
    if (methodIt == message.end() || !methodIt->is_string()) {
        if (id) return errorResponse(id, -32600, "Invalid Request: missing method");
        return std::nullopt;
    }
    const std::string method = methodIt->get<std::string>();
    Json params = Json::object();
    if (auto p = message.find("params"); p != message.end() && p->is_object()) params = *p;

    if (method == "initialize") {
        return successResponse(id, {{"protocolVersion", kProtocolVersion},
                                    {"capabilities", {{"tools", {{"listChanged", false}}}}},
                                    {"serverInfo", {{"name", "Zerva"}, {"version", "1.0.0"}}}});
    }
    if (method == "notifications/initialized" || method == "notifications/cancelled") return std::nullopt;
    if (method == "ping") return successResponse(id, Json::object());
    if (method == "tools/list") return successResponse(id, {{"tools", Json::array()}});
    if (method == "tools/call") {
        auto name = loose::string(params, "name");
        if (!name || name->empty()) return errorResponse(id, -32602, "Missing tool name");
        return successResponse(id, toolTextResult("Unknown tool: " + *name, true));
    }
    if (id) return errorResponse(id, -32601, "Method not found: " + method);
    return std::nullopt;
}

void ZervaMCPServer::serveStdio(std::istream& in, std::ostream& out) const {
    std::string line;
    while (std::getline(in, line)) {
        std::string trimmed = Text::trim(line);
        if (trimmed.empty()) continue;
        std::optional<Json> message = loose::parse(trimmed);
        if (!message || !message->is_object()) continue;
        std::optional<Json> answer = handleJSONRPC(*message);
        if (!answer) continue;
        out << dumpCompact(*answer) << '\n';
        out.flush();
    }
}

} // namespace zerva
