#include "core/router/MCPEndpointRoute.hpp"

#include "core/mcp/ZervaMCPServer.hpp"
#include "core/router/DeferredWorkRunner.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/rpc/Framing.hpp"
#include "core/rpc/Message.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/Text.hpp"

namespace zerva {

namespace {

// The desktop app's way, then the daemon's (the route the phone's settings use, with the pairing token).
constexpr std::string_view kClosedMessage = "Zerva MCP Server 未启用，请在 Zerva「MCP 工具」面板开启；只用 "
                                            "zervad 时，带配对令牌 POST /api/mcp/server-expose "
                                            "{\"enabled\": true}";

} // namespace

MCPEndpointRoute::MCPEndpointRoute(std::shared_ptr<ConfigStore> configStore, DeferredWorkRunner& blockingWork,
                                   ServerProvider server)
    : configStore_(std::move(configStore)), blockingWork_(blockingWork), server_(std::move(server)) {}

HTTPResponseKind MCPEndpointRoute::handle(const HTTPRequestData& request, const CallerIdentity& caller) {
    const ZervaConfig config = configStore_->current();
    const ZervaMCPServerExposeConfig& expose = config.mcpServerExpose;
    if (!expose.enabled) {
        return ZervaRouter::jsonResponse(403,
                                         rpc::makeErrorFor(nullptr, -32001, std::string(kClosedMessage)));
    }
    bool admitted = (!expose.requireAuth && caller.loopbackProgram) || caller.signedIn();
    if (!admitted) return ZervaRouter::errorResponse(401, "Unauthorized: missing or invalid pairing token");
    return handleAdmitted(request);
}

HTTPResponseKind MCPEndpointRoute::handleAdmitted(const HTTPRequestData& request) {
    const ZervaConfig config = configStore_->current();
    if (request.method == "GET") {
        // A streamable-HTTP client asking for the server-to-client event stream: there is none here, and
        // 405 is the transport's way of saying so (a status document would make it ask again and again).
        if (wantsEventStreamOnly(request)) return ZervaRouter::errorResponse(405, "Method not allowed");
        return ZervaRouter::jsonResponse(200, {{"ok", true},
                                               {"service", "Zerva MCP Server"},
                                               {"protocolVersion", ZervaMCPServer::kProtocolVersion},
                                               {"expose", config.mcpServerExpose.jsonDict()}});
    }
    if (request.method == "POST") {
        std::optional<Json> message = rpc::decodeText(request.body);
        if (!message)
            return ZervaRouter::jsonResponse(
                400, rpc::makeErrorFor(nullptr, rpc::ErrorCode::parseError, "Parse error: invalid JSON"));
        // Valid JSON that is no request object: a batch (which this protocol revision does not take) or a
        // bare value.
        if (!message->is_object())
            return ZervaRouter::jsonResponse(
                400, rpc::makeErrorFor(nullptr, rpc::ErrorCode::invalidRequest,
                                       message->is_array() ? "Invalid Request: batches are not supported"
                                                           : "Invalid Request"));
        auto answerOf = [](const ZervaMCPServer& server, const Json& message) {
            if (std::optional<Json> answer = server.handleJSONRPC(message))
                return ZervaRouter::jsonResponse(200, *answer);
            return ZervaRouter::jsonResponse(202, {{"ok", true}});
        };
        // A tool may run git in every workspace: off the router's pool. The job holds the server, which
        // holds the router only weakly.
        if (loose::string(*message, "method") == "tools/call")
            return blockingWork_.run([server = server_(), message = *message, answerOf](std::stop_token) {
                return answerOf(*server, message);
            });
        return answerOf(*server_(), *message);
    }
    return ZervaRouter::errorResponse(405, "Method not allowed");
}

bool MCPEndpointRoute::wantsEventStreamOnly(const HTTPRequestData& request) {
    const std::string accept = Text::asciiLower(request.header("accept").value_or(""));
    return accept.find("text/event-stream") != std::string::npos &&
           accept.find("application/json") == std::string::npos;
}

} // namespace zerva
