// The two client operations and the formatting of their answers; the sessions live in
// ZervaMCPStdioSession.cpp and ZervaMCPHTTPSession.cpp.
#include "core/mcp/ZervaMCPClient.hpp"

#include <algorithm>

namespace zerva::ZervaMCPClient {
namespace {

// Bounds the paging in listTools, so a server that keeps handing out cursors cannot hold the call
// open.
constexpr int kMaxListPages = 8;

std::optional<ZervaMCPClientError> runSession(const ZervaMCPServerConfig& server, int timeoutSeconds,
                                              const Operation& operation, std::stop_token stop,
                                              const Seams& seams) {
    if (server.transport == ZervaMCPTransport::stdio)
        return runStdioSession(server, timeoutSeconds, operation, stop, seams);
    if (server.transport == ZervaMCPTransport::legacySSE)
        return runSSESession(server, timeoutSeconds, operation, stop, seams);
    // Streamable HTTP is the fall-through case: whatever is not one of the two transports tested
    // above ends up here.
    return runHTTPSession(server, timeoutSeconds, operation, stop, seams);
}

} // namespace

Json initializeParams() {
    return {{"protocolVersion", kProtocolVersion},
            {"capabilities", Json::object()},
            {"clientInfo", {{"name", "Zerva"}, {"version", "1.0.0"}}}};
}

std::optional<ZervaMCPToolDescriptor> toolDescriptor(const Json& tool) {
    auto name = loose::string(tool, "name");
    if (!name || name->empty()) return std::nullopt;
    ZervaMCPToolDescriptor descriptor;
    descriptor.name = *name;
    descriptor.description = loose::string(tool, "description").value_or("");
    // A schema that is absent or is neither an object nor an array is stored as "{}", so the entry
    // is kept even when its schema is unusable.
    const Json* schema = loose::member(tool, "inputSchema");
    // Json keeps object keys sorted, so the compact text is sorted at every level.
    descriptor.inputSchemaJSON =
        schema && (schema->is_object() || schema->is_array()) ? dumpCompact(*schema) : std::string("{}");
    return descriptor;
}

// The operation fills `tools` by reference while runSession blocks. A failure on a later page
// discards what earlier pages gave: an error on page 3 returns the error alone, not the tools of
// pages 1 and 2.
MCPResult<std::vector<ZervaMCPToolDescriptor>>
listTools(const ZervaMCPServerConfig& server, int timeoutSeconds, std::stop_token stop, const Seams& seams) {
    std::vector<ZervaMCPToolDescriptor> tools;
    auto failure = runSession(
        server, timeoutSeconds,
        [&](const Request& request) -> std::optional<ZervaMCPClientError> {
            Json params = Json::object();
            for (int page = 1;; ++page) {
                MCPResult<Json> reply = request("tools/list", params);
                if (!reply) return reply.error();
                if (const Json* list = loose::array(*reply, "tools")) {
                    for (const Json& tool : *list)
                        if (tool.is_object())
                            if (auto descriptor = toolDescriptor(tool))
                                tools.push_back(std::move(*descriptor));
                }
                auto cursor = loose::string(*reply, "nextCursor");
                // Tested after the page's tools are stored, so the eighth page still counts. A
                // cursor on that page is dropped and the listing ends as a success.
                if (!cursor || cursor->empty() || page >= kMaxListPages) return std::nullopt;
                // Replaces the params whole: the first request carries an empty object, later ones
                // nothing but the cursor.
                params = {{"cursor", *cursor}};
            }
        },
        stop, seams);
    if (failure) return *failure;
    return tools;
}

MCPResult<CallToolResult> callTool(const ZervaMCPServerConfig& server, const std::string& toolName,
                                   const Json& arguments, int timeoutSeconds, std::stop_token stop,
                                   const Seams& seams) {
    // Stays empty unless the request succeeds; a failure of the session is returned in its place.
    CallToolResult outcome;
    auto failure = runSession(
        server, timeoutSeconds,
        [&](const Request& request) -> std::optional<ZervaMCPClientError> {
            MCPResult<Json> reply = request("tools/call", {{"name", toolName}, {"arguments", arguments}});
            if (!reply) return reply.error();
            outcome = formatCallResult(*reply);
            return std::nullopt;
        },
        stop, seams);
    if (failure) return *failure;
    return outcome;
}

CallToolResult formatCallResult(const Json& result) {
    CallToolResult outcome;
    outcome.isError = loose::boolean(result, "isError").value_or(false);
    std::string text;
    bool anyPiece = false;
    const Json* content = loose::array(result, "content");
    // One item that is not an object sends the whole result to the JSON fallback below. An empty
    // array passes this test but yields no piece, so it takes the fallback too.
    const bool allObjects = content && std::all_of(content->begin(), content->end(),
                                                   [](const Json& item) { return item.is_object(); });
    if (allObjects) {
        for (const Json& item : *content) {
            std::optional<std::string> piece = loose::string(item, "text");
            // The text wins over the type: a text item "a" followed by an item with only the type
            // "image" gives "a", a line feed, then "[image]". An item with neither is skipped.
            if (!piece)
                if (auto type = loose::string(item, "type")) piece = "[" + *type + "]";
            if (!piece) continue;
            // Asks for an earlier piece rather than for non-empty text, so an empty first item
            // still gets its separator: "" and "b" give a line feed and then "b".
            if (anyPiece) text += "\n";
            text += *piece;
            anyPiece = true;
        }
    }
    if (!anyPiece) {
        text = dumpPretty(result);
        if (!text.empty() && text.back() == '\n') text.pop_back();
    }
    outcome.text = std::move(text);
    return outcome;
}

} // namespace zerva::ZervaMCPClient
