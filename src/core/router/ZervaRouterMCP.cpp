// The built-in MCP server over HTTP ("/api/mcp") and the loopback test of its admission.
#include "core/mcp/ZervaMCPServer.hpp"
#include "core/router/DeferredWorkRunner.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/rpc/Framing.hpp"
#include "core/rpc/Message.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/DecimalInteger.hpp"
#include "platform/Text.hpp"

#include <arpa/inet.h>

namespace zerva {

// Answers messages to the built-in MCP server and offers two independent tests for local callers.
// isLoopbackPeer judges the connection by its peer address and proxy headers; permitsLoopbackTrust
// judges the Origin and Host the client sent, so neither replaces the other. In the endpoint, GET
// describes the server and POST hands one decoded message to it, with tool calls going through
// blockingWork_.
bool ZervaRouter::isLoopbackPeer(const HTTPRequestData& request) {
    // A reverse tunnel reaches us from loopback too; its proxy header gives it away.
    for (const char* proxyHeader : {"x-forwarded-for", "forwarded", "x-real-ip", "cf-connecting-ip"}) {
        if (auto value = request.header(proxyHeader); value && !value->empty()) return false;
    }
    if (!request.remoteHost) return false;
    const std::string host = Text::asciiLower(Text::trim(*request.remoteHost));
    return host == "127.0.0.1" || host == "::1" || host == "::ffff:127.0.0.1";
}

bool ZervaRouter::permitsLoopbackTrust(const HTTPRequestData& request) {
    // Browsers send Origin with cross-origin requests that change state, so a non-empty one points
    // to a web page.
    if (auto origin = request.header("origin"); origin && !Text::trim(*origin).empty()) return false;
    auto hostHeader = request.header("host");
    if (!hostHeader) return false;
    std::string host = Text::asciiLower(Text::trim(*hostHeader));
    if (Text::startsWith(host, "[")) {
        auto close = host.find(']');
        if (close == std::string::npos) return false;
        std::string rest = host.substr(close + 1);
        // After the bracket only nothing or a port may follow: "[::1]:8080" passes, "[::1]x" does
        // not.
        if (!rest.empty() && !(rest[0] == ':' && parseDecimalInteger(rest.substr(1)))) return false;
        return host.substr(1, close - 1) == "::1";
    }
    if (auto colon = host.find(':'); colon != std::string::npos) {
        // Cuts at the first colon, so "localhost:8080" becomes "localhost". A bare "::1" fails
        // here, as ":1" is no number.
        if (!parseDecimalInteger(host.substr(colon + 1))) return false;
        host.erase(colon);
    }
    if (host == "localhost") return true;
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

HTTPResponseKind ZervaRouter::handleOutgoingMCPEndpoint(const HTTPRequestData& request) {
    const ZervaConfig config = configStore_->current();
    if (request.method == "GET") {
        return jsonResponse(200, {{"ok", true},
                                  {"service", "Zerva MCP Server"},
                                  {"protocolVersion", ZervaMCPServer::kProtocolVersion},
                                  {"expose", config.mcpServerExpose.jsonDict()}});
    }
    if (request.method == "POST") {
        std::optional<Json> message = rpc::decodeText(request.body);
        // An array is refused as well, so a batch of messages is not accepted.
        if (!message || !message->is_object())
            return jsonResponse(
                400, rpc::makeErrorFor(nullptr, rpc::ErrorCode::parseError, "Parse error: invalid JSON"));
        auto answerOf = [](const ZervaMCPServer& server, const Json& message) {
            if (std::optional<Json> answer = server.handleJSONRPC(message)) return jsonResponse(200, *answer);
            // A message that yields no answer gets 202.
            return jsonResponse(202, {{"ok", true}});
        };
        // A tool may run git in every workspace: off the router's pool. The job holds the server, which
        // holds the router only weakly.
        if (loose::string(*message, "method") == "tools/call")
            return blockingWork_->run([server = mcpServer(), message = *message, answerOf](std::stop_token) {
                // Uses the job's own copies, since the request's locals may be gone when it runs.
                return answerOf(*server, message);
            });
        return answerOf(*mcpServer(), *message);
    }
    return errorResponse(405, "Method not allowed");
}

} // namespace zerva
