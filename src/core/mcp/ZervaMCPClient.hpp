#pragma once
// The MCP client towards the user's outside tool servers. Every operation opens a fresh session on the
// server's transport (a child process over stdio, JSON-RPC POSTs over streamable HTTP, or the older HTTP+SSE
// stream with its message endpoint), runs the handshake and its
// requests, and tears the session down before it returns; nothing is kept between calls.
// Thread rule: static functions without state; each call blocks its caller until it is over (each single
// request is bounded by the time-out, a stop request ends the wait at once) and may run on any thread.
#include "core/mcp/ZervaMCPClientError.hpp"
#include "core/mcp/ZervaMCPModels.hpp"
#include "platform/Json.hpp"

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

class ProcessLauncher;
class HttpClient;

namespace ZervaMCPClient {

// One request of a session: the reply's result object (an empty object when the result is not one).
using Request = std::function<MCPResult<Json>(std::string_view method, const Json& params)>;
// The work of one session; what it returns ends the session (none: success).
using Operation = std::function<std::optional<ZervaMCPClientError>(const Request& request)>;

// Seams for tests; empty members take the real launcher and HTTP client.
struct Seams {
    std::shared_ptr<ProcessLauncher> launcher;
    std::shared_ptr<HttpClient> http;
};

struct CallToolResult {
    std::string text;
    bool isError = false;
    bool operator==(const CallToolResult&) const = default;
};

inline constexpr const char* kProtocolVersion = "2024-11-05";
// The "params" of every "initialize" the client sends.
Json initializeParams();

// The tools of the server, page after page (at most eight "tools/list" requests), in listed order.
MCPResult<std::vector<ZervaMCPToolDescriptor>> listTools(const ZervaMCPServerConfig& server,
                                                         int timeoutSeconds, std::stop_token stop = {},
                                                         const Seams& seams = {});
// Calls one tool; a result that reports "isError" is not a failure.
MCPResult<CallToolResult> callTool(const ZervaMCPServerConfig& server, const std::string& toolName,
                                   const Json& arguments, int timeoutSeconds, std::stop_token stop = {},
                                   const Seams& seams = {});

// The readable text of a "tools/call" result: the content items' texts (or "[type]") joined by line
// feeds, else the whole result as pretty-printed JSON with sorted keys.
CallToolResult formatCallResult(const Json& result);
// A tool list entry as stored; none when its name is not a non-empty text.
std::optional<ZervaMCPToolDescriptor> toolDescriptor(const Json& tool);

// The sessions, one per transport family; the operations above choose by `server.transport`.
std::optional<ZervaMCPClientError> runStdioSession(const ZervaMCPServerConfig& server, int timeoutSeconds,
                                                   const Operation& operation, std::stop_token stop,
                                                   const Seams& seams = {});
std::optional<ZervaMCPClientError> runHTTPSession(const ZervaMCPServerConfig& server, int timeoutSeconds,
                                                  const Operation& operation, std::stop_token stop,
                                                  const Seams& seams = {});
// The older HTTP+SSE transport ("sse"): the GET stream's "endpoint" event names where to POST, and replies
// come back on the stream. An endpoint on another origin than the URL is refused (the token stays home).
std::optional<ZervaMCPClientError> runSSESession(const ZervaMCPServerConfig& server, int timeoutSeconds,
                                                 const Operation& operation, std::stop_token stop,
                                                 const Seams& seams = {});
// Shared by the two HTTP transports. One message of a session (a request, or a notification whose answer
// is ignored):
using Sender =
    std::function<MCPResult<Json>(std::string_view method, const Json& params, bool isNotification)>;
// "initialize" (its failure ends the session), "notifications/initialized" (its failure is ignored), then
// the operation.
std::optional<ZervaMCPClientError> handshakeThenRun(const Sender& send, const Operation& operation);
// A reply message's result object (empty when it is no object), or its JSON-RPC error.
MCPResult<Json> replyResult(const Json& reply);
// The first `bytes` of an answer body as readable text, for error texts.
std::string bodyStart(std::string_view body, size_t bytes);
// A POST answer's message: the body as a JSON object, else the first event-stream "data:" line whose
// object has "result" (or the last object seen, stopping at one with "error"). Never fails.
std::optional<Json> parseHTTPOrSSEJSON(std::string_view body);

} // namespace ZervaMCPClient
} // namespace zerva
