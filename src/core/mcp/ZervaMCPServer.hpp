#pragma once
// The gateway's own MCP server (JSON-RPC 2.0, protocol version "2024-11-05"), reached over "/api/mcp" and
// over `zervad --mcp`'s standard input and output. It offers five tools, filtered by the exposure policy of
// the configuration: the agents, the workspaces with their git state, the Space rooms, posting into a
// room, and a notification to the phones and the log.
//
// Thread rule: no mutable state of its own; handleJSONRPC may run on many threads at once. The callbacks
// are fixed at construction and called from the calling thread with no lock held.
#include "core/models/PylonLogEntry.hpp"
#include "platform/Json.hpp"

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zerva {

class ConfigStore;
class SpaceOrchestrator;
class SpaceRoomAccess;

class ZervaMCPServer {
public:
    using NotificationCallback =
        std::function<void(const std::string& title, const std::string& message, const std::string& level)>;

    static constexpr const char* kProtocolVersion = "2024-11-05";
    // A standard-input line longer than this is skipped unread.
    static constexpr size_t kMaxLineBytes = size_t{64} << 20;

    // `spaceOrchestrator` may be null: the room tools then find no rooms.
    ZervaMCPServer(std::shared_ptr<ConfigStore> configStore,
                   std::shared_ptr<SpaceOrchestrator> spaceOrchestrator, LogCallback onLog = nullptr,
                   NotificationCallback onNotificationBroadcast = nullptr);
    // The room tools go through `rooms` (never null).
    ZervaMCPServer(std::shared_ptr<ConfigStore> configStore, std::shared_ptr<SpaceRoomAccess> rooms,
                   LogCallback onLog = nullptr, NotificationCallback onNotificationBroadcast = nullptr);
    ZervaMCPServer(const ZervaMCPServer&) = delete;
    ZervaMCPServer& operator=(const ZervaMCPServer&) = delete;

    // The answer to one decoded message, or none when it needs none (notifications, and requests without
    // an id whose method is unknown or missing). Never throws.
    std::optional<Json> handleJSONRPC(const Json& message) const;

    // The definitions ("name", "description", "inputSchema") the current policy lists, in fixed order.
    std::vector<Json> exposedToolDefinitions() const;
    // Runs one tool on a fresh copy of the configuration; every failure is an error result.
    Json executeTool(const std::string& name, const Json& arguments) const;

    // Reads `in` line by line until it ends; each non-blank line holding a JSON object is handled in turn,
    // and each answer is written to `out` as one compact line and flushed before the next line is read.
    // Anything else (broken JSON, arrays, over-long lines) is skipped without an answer.
    void serveStdio(std::istream& in, std::ostream& out) const;

    // {"jsonrpc": "2.0", "result": …} with "id" when `id` is given (a JSON null counts as given).
    static Json successResponse(const Json* id, Json result);
    static Json errorResponse(const Json* id, int code, const std::string& message);
    // {"content": [{"type": "text", "text": …}], "isError": …}.
    static Json toolTextResult(const std::string& text, bool isError);

private:
    Json listAgents() const;
    Json listWorkspaces() const;
    Json listSpaces() const;
    Json postSpaceMessage(const Json& arguments) const;
    Json sendNotification(const Json& arguments) const;
    void log(PylonLogEntry::Level level, const std::string& source, const std::string& message) const;

    std::shared_ptr<ConfigStore> configStore_;
    std::shared_ptr<SpaceRoomAccess> rooms_;
    LogCallback onLog_;
    NotificationCallback onNotificationBroadcast_;
};

} // namespace zerva
