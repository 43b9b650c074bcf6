#pragma once
// The built-in MCP server over HTTP at "/api/mcp": its admission (policy switched on; then loopback
// programs when the policy asks for no credential, else the ordinary authorisation) and one JSON-RPC
// message per request. No session, no event stream, nothing logged.
//
// Thread rule: handle() may run on any thread, concurrently; it keeps no state of its own. Tool calls run
// on the deferred runner, since a tool may run git in every workspace.
#include "core/models/ZervaConfig.hpp"
#include "core/router/HTTPRequestData.hpp"
#include "core/router/HTTPResponseKind.hpp"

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
    // The router's ordinary authorisation of a request under `config`.
    using Authorization = std::function<bool(const HTTPRequestData& request, const ZervaConfig& config)>;

    // `blockingWork` must outlive this object and every job it runs for it.
    MCPEndpointRoute(std::shared_ptr<ConfigStore> configStore, DeferredWorkRunner& blockingWork,
                     ServerProvider server, Authorization authorized);

    // The answer for a request whose path is exactly "/api/mcp", before any other authorisation.
    HTTPResponseKind handle(const HTTPRequestData& request);
    // For admitted callers: GET the status document, POST one JSON-RPC message, anything else 405. A GET
    // that accepts only an event stream (a streamable-HTTP client opening its server-to-client stream) is
    // 405 too: this server sends nothing unasked.
    HTTPResponseKind handleAdmitted(const HTTPRequestData& request);
    static bool wantsEventStreamOnly(const HTTPRequestData& request);

    // The remote host is 127.0.0.1, ::1 or ::ffff:127.0.0.1 and no proxy header ("x-forwarded-for",
    // "forwarded", "x-real-ip", "cf-connecting-ip") carries a non-empty value.
    static bool isLoopbackPeer(const HTTPRequestData& request);
    // The loopback admission is for programs on this machine only: no non-empty "Origin" (a browser page
    // always sends one) and a "Host" naming loopback ("localhost", 127.0.0.0/8 or ::1, with or without a
    // port), so a page on a rebinding domain cannot use it either.
    static bool permitsLoopbackTrust(const HTTPRequestData& request);

private:
    std::shared_ptr<ConfigStore> configStore_;
    DeferredWorkRunner& blockingWork_;
    ServerProvider server_;
    Authorization authorized_;
};

} // namespace zerva
