#pragma once
// The MCP administration routes under "/api/mcp/servers" and "/api/mcp/server-expose": list the mounted
// tool servers with the presets, add or replace one (listing its tools at once), switch one on or off,
// list its tools again, call one tool for a test, delete one, and change the built-in server's policy.
//
// Thread rule: handle() may run on any thread, concurrently. Routes that talk to a tool server answer
// later, from the deferred runner; each change is one ConfigStore::update. "mcp.updated" and the change
// callback follow only a change that reached config.json; a change the store could not write answers 500.
// Log lines name servers and tool counts, never a token or an environment value.
#include "core/models/PylonLogEntry.hpp"
#include "core/router/HTTPRequestData.hpp"
#include "core/router/HTTPResponseKind.hpp"
#include "platform/Json.hpp"
#include "platform/Status.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zerva {

class ConfigStore;
class DeferredWorkRunner;

class MCPAdminRoutes {
public:
    // Sends one WebSocket event to every connected client.
    using Broadcast = std::function<void(const std::string& type, const Json& payload)>;
    using Log = std::function<void(PylonLogEntry::Level level, const std::string& source,
                                   const std::string& message)>;
    using ConfigChanged = std::function<void()>;

    // Time limits of the tool server calls, in seconds.
    static constexpr int kListAfterAddSeconds = 18;
    static constexpr int kResyncSeconds = 22;
    static constexpr int kToolCallSeconds = 45;

    // `blockingWork` must outlive this object and every job it runs for it.
    MCPAdminRoutes(std::shared_ptr<ConfigStore> configStore, DeferredWorkRunner& blockingWork,
                   Broadcast broadcast, ConfigChanged configChanged, Log log);

    // The answer for a request of this group; none for any other method or path.
    std::optional<HTTPResponseKind> handle(const std::string& path, const HTTPRequestData& request);

    // The command an outside MCP client runs to reach the stdio server: "zervad" beside the running
    // executable, else "zervad".
    static std::string stdioBinary();

private:
    HTTPResponseKind list();
    HTTPResponseKind upsert(const HTTPRequestData& request);
    HTTPResponseKind toggle(const Json& body);
    HTTPResponseKind sync(const Json& body);
    HTTPResponseKind callTool(const Json& body);
    HTTPResponseKind remove(const std::string& id);
    HTTPResponseKind removeNamed(const Json& body); // the id from the body
    HTTPResponseKind changeExpose(const Json& body);

    // The outcome of a change after its update: 500 when its write failed, else none once the event and
    // the change callback went out.
    std::optional<HTTPResponseKind> announce(const Status& written, const Json& payload);

    std::shared_ptr<ConfigStore> configStore_;
    DeferredWorkRunner& blockingWork_;
    Broadcast broadcast_;
    ConfigChanged configChanged_;
    Log log_;
};

} // namespace zerva
