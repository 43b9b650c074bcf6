// The built-in MCP server over HTTP ("/api/mcp") and the loopback test of its admission.
#include "core/mcp/ZervaMCPServer.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/Text.hpp"

namespace zerva {

bool ZervaRouter::isLoopbackPeer(const HTTPRequestData& request) {
    // A reverse tunnel reaches us from loopback too; its proxy header gives it away.
    for (const char* proxyHeader : {"x-forwarded-for", "forwarded", "x-real-ip", "cf-connecting-ip"}) {
        if (auto value = request.header(proxyHeader); value && !value->empty()) return false;
    }
    if (!request.remoteHost) return false;
    const std::string host = Text::asciiLower(Text::trim(*request.remoteHost));
    return host == "127.0.0.1" || host == "::1" || host == "::ffff:127.0.0.1";
}

HTTPResponseKind ZervaRouter::handleOutgoingMCPEndpoint(const HTTPRequestData& request) {
    const ZervaConfig config = configStore_->current();
    if (request.method == "GET") {
        const ZervaMCPServerExposeConfig& expose = config.mcpServerExpose;
        Json policy = {{"enabled", expose.enabled},
                       {"require_auth", expose.requireAuth},
                       {"allow_write_tools", expose.allowWriteTools},
                       {"exposed_tools", expose.exposedToolNames}};
        return jsonResponse(200, {{"ok", true},
                                  {"service", "Zerva MCP Server"},
                                  {"protocolVersion", ZervaMCPServer::kProtocolVersion},
                                  {"expose", policy}});
    }
    if (request.method == "POST") {
        std::optional<Json> message = loose::parse(request.body);
        if (!message || !message->is_object()) {
            return jsonResponse(400,
                                {{"jsonrpc", "2.0"},
                                 {"error", {{"code", -32700}, {"message", "Parse error: invalid JSON"}}}});
        }
        if (std::optional<Json> answer = mcpServer()->handleJSONRPC(*message))
            return jsonResponse(200, *answer);
        return jsonResponse(202, {{"ok", true}});
    }
    return errorResponse(405, "Method not allowed");
}

} // namespace zerva
