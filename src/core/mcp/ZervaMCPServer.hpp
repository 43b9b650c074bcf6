#pragma once
// The gateway's own MCP server (JSON-RPC 2.0, protocol version "2024-11-05"), reached over "/api/mcp" and
// over `zervad --mcp`'s standard input and output. It offers no tools yet: "initialize", "ping" and
// "tools/list" (an empty list) are answered, a "tools/call" gets an error result naming the tool.
//
// Thread rule: no mutable state of its own; handleJSONRPC may run on many threads at once. The callbacks
// are fixed at construction and called from the calling thread.
#include "core/models/PylonLogEntry.hpp"
#include "platform/Json.hpp"

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

namespace zerva {

class ConfigStore;
class SpaceOrchestrator;

class ZervaMCPServer {
public:
    using NotificationCallback =
        std::function<void(const std::string& title, const std::string& message, const std::string& level)>;

    static constexpr const char* kProtocolVersion = "2024-11-05";

    ZervaMCPServer(std::shared_ptr<ConfigStore> configStore,
                   std::shared_ptr<SpaceOrchestrator> spaceOrchestrator, LogCallback onLog = nullptr,
                   NotificationCallback onNotificationBroadcast = nullptr);
    ZervaMCPServer(const ZervaMCPServer&) = delete;
    ZervaMCPServer& operator=(const ZervaMCPServer&) = delete;

    // The answer to one decoded message, or none when it needs none (notifications, and requests without
    // an id whose method is unknown or missing). Never throws.
    std::optional<Json> handleJSONRPC(const Json& message) const;

    // Reads `in` line by line until it ends; each non-blank line holding a JSON object is handled in turn,
    // and each answer is written to `out` as one compact line and flushed. Anything else is skipped.
    void serveStdio(std::istream& in, std::ostream& out) const;

    // {"jsonrpc": "2.0", "result": …} with "id" when `id` is given (a JSON null counts as given).
    static Json successResponse(const Json* id, Json result);
    static Json errorResponse(const Json* id, int code, const std::string& message);
    // {"content": [{"type": "text", "text": …}], "isError": …}.
    static Json toolTextResult(const std::string& text, bool isError);

private:
    std::shared_ptr<ConfigStore> configStore_;
    std::shared_ptr<SpaceOrchestrator> spaceOrchestrator_;
    LogCallback onLog_;
    NotificationCallback onNotificationBroadcast_;
};

} // namespace zerva
