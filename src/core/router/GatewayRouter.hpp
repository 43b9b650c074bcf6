#pragma once
// The narrow interface through which the local server (and the relay) reach the application layer.
// ZervaRouter implements it; tests use small routers of their own.
//
// Thread rule: every member may be called from any thread and concurrently. The server calls handleHTTP,
// the upgrade checks, registerWebSocket and handleWebSocketText on its worker pool (on its I/O threads only
// what answersAtOnce and messageAnswersAtOnce let through), and for one connection always one call after
// another. No member throws.
#include "core/models/PylonLogEntry.hpp"
#include "core/router/HTTPRequestData.hpp"
#include "core/router/HTTPResponseKind.hpp"
#include "core/router/WebSocketClientSink.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zerva {

struct WSTicketResult {
    bool valid = false;
    std::optional<std::string> agentID;
    std::optional<std::string> targetID;
    bool operator==(const WSTicketResult&) const = default;
};

// The decision on one WebSocket upgrade.
struct WebSocketAdmission {
    int status = 401; // 101 admitted; else the refusal's status (401 no credential, 403 refused)
    std::optional<std::string> agentID;
    std::optional<std::string> targetID;
};

class GatewayRouter {
public:
    virtual ~GatewayRouter() = default;

    // Answers every request, unknown paths included. May block (it runs on a worker thread).
    virtual HTTPResponseKind handleHTTP(const HTTPRequestData& request) = 0;
    // True when handleHTTP answers `request` at once without blocking (no disk, child process or peer), so
    // the server may route it on the connection's own I/O thread instead of the worker pool.
    virtual bool answersAtOnce(const HTTPRequestData& request) {
        (void)request;
        return false;
    }
    // Whether the request may use the protected routes (token, cookie or LAN trust).
    virtual bool isAuthorized(const HTTPRequestData& request) = 0;
    // Consumes a one-shot ticket (the query item "ticket", else a ticket-carrying subprotocol); a present
    // ticket is removed whether or not it is still valid. Without a valid ticket the result is valid only
    // under LAN trust for a direct LAN peer.
    virtual WSTicketResult consumeWSTicket(const std::optional<std::string>& ticket,
                                           const std::vector<std::string>& protocols,
                                           const HTTPRequestData* request) = 0;
    // Decides an upgrade before any channel opens: consumes a ticket as consumeWSTicket does and reads the
    // request's own credentials. By default a valid ticket (with its agent and target) or isAuthorized
    // admits it.
    virtual WebSocketAdmission admitWebSocket(const HTTPRequestData& request,
                                              const std::vector<std::string>& protocols) {
        WSTicketResult ticket = consumeWSTicket(request.query("ticket"), protocols, &request);
        if (ticket.valid) return {101, ticket.agentID, ticket.targetID};
        return {isAuthorized(request) ? 101 : 401, std::nullopt, std::nullopt};
    }
    // Records the sink weakly by its connection id; may call sink->sendJSON before returning.
    virtual void registerWebSocket(const std::shared_ptr<WebSocketClientSink>& sink,
                                   const std::optional<std::string>& agentID,
                                   const std::optional<std::string>& targetID) = 0;
    // True when handleWebSocketText handles `text` without blocking (no disk, child process or peer), so
    // the server may hand it over on the connection's own I/O thread.
    virtual bool messageAnswersAtOnce(const std::string& text) {
        (void)text;
        return false;
    }
    // One complete text message of that socket; starts the work and returns at once.
    virtual void handleWebSocketText(const std::string& text, const std::string& connectionID) = 0;
    // The same for a text the caller gives up, which the router may take apart in place.
    virtual void takeWebSocketText(std::string text, const std::string& connectionID) {
        handleWebSocketText(text, connectionID);
    }
    // Handles `text` as handleWebSocketText does when messageAnswersAtOnce holds for it and returns true;
    // else does nothing and returns false. A router may override it to read each message once.
    virtual bool handleWebSocketTextAtOnce(const std::string& text, const std::string& connectionID) {
        if (!messageAnswersAtOnce(text)) return false;
        handleWebSocketText(text, connectionID);
        return true;
    }
    // Forgets the socket; nothing happens for an unknown id.
    virtual void unregisterWebSocket(const std::string& connectionID) = 0;
    // The server's preview listener now listens on `port` (0: none), on the gateway's own address.
    virtual void setPreviewListenerPort(uint16_t port) { (void)port; }
    // The router's onLog path: passes the entry to onLog when one is set, else drops it.
    virtual void emitLog(const PylonLogEntry& entry) = 0;
};

} // namespace zerva
