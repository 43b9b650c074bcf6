#pragma once
// The built-in MCP server over HTTP at "/api/mcp": its admission (policy switched on; then loopback
// programs of the gateway's own user, as the admission step finds them, when the policy asks for no
// credential, else a
// signed-in caller) and one JSON-RPC message per request. No session, no event stream, nothing logged.
//
// Thread rule: handle() may run on any thread, concurrently; it keeps no state of its own. Tool calls run
// on the deferred runner, since a tool may run git in every workspace.
#include "core/models/ZervaConfig.hpp"
#include "core/router/HTTPRequestData.hpp"
#include "core/router/HTTPResponseKind.hpp"
#include "core/router/RequestAdmission.hpp"

#include <functional>
#include <memory>

namespace zerva {

class ConfigStore;
class DeferredWorkRunner;
class ZervaMCPServer;

class MCPEndpointRoute {
public:
    // The shared server object, made on first use; never null.
    using ServerProvider = std::function<std::shared_ptr<ZervaMCPServer>()>;

    // `blockingWork` must outlive this object and every job it runs for it.
    MCPEndpointRoute(std::shared_ptr<ConfigStore> configStore, DeferredWorkRunner& blockingWork,
                     ServerProvider server);

    // The answer for a request whose path is exactly "/api/mcp", from the caller the admission step found.
    HTTPResponseKind handle(const HTTPRequestData& request, const CallerIdentity& caller);
    // For admitted callers: GET the status document, POST one JSON-RPC message, anything else 405. A GET
    // that accepts only an event stream (a streamable-HTTP client opening its server-to-client stream) is
    // 405 too: this server sends nothing unasked.
    HTTPResponseKind handleAdmitted(const HTTPRequestData& request);
    static bool wantsEventStreamOnly(const HTTPRequestData& request);

private:
    std::shared_ptr<ConfigStore> configStore_;
    DeferredWorkRunner& blockingWork_;
    ServerProvider server_;
};

} // namespace zerva
