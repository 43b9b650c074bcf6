#pragma once
// The gateway's front door: one dual-stack TCP listener speaking a small HTTP/1.1 subset (one routed
// request per connection, CORS preflights, buffered, event-stream and deferred replies) and the RFC 6455
// live channel. Every request goes to the GatewayRouter; the server holds no application logic. Peers are
// bounded: time-outs for heads and bodies, caps on connections, and large bodies read only once the head
// is authorised.
//
// Threads: socket I/O runs on the server's own I/O threads, one event loop each; a thread per listener
// accepts and hands each connection to a loop, which keeps it on its thread for the connection's whole
// life. Router calls run on a worker pool, one at a time per connection and in arrival order, except those
// the router answers at once (Options below), which run on the connection's thread. After a WebSocket message
// its loop polls a short while before it sleeps (LoopPoller).
// start(), stop() and the accessors may be called from any thread. Destroying the server stops it (without a
// status report), waits for router calls in flight and drops every connection.
#include "core/router/GatewayRouter.hpp"
#include "core/router/RequestAdmission.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zerva {

class HTTPWebSocketServer {
public:
    static constexpr uint16_t kFallbackPort = 18787;

    struct Options {
        size_t ioThreads = 0;      // 0: one per core
        size_t workerThreads = 32; // routed requests may block for a whole agent turn
        // After our last reply: how long unread input is drained before the socket closes, so that a
        // refusal is not lost to a reset.
        std::chrono::milliseconds lingerTimeout{5000};
        // A request head must be complete this long after the connection's first byte, preflights
        // before it included.
        std::chrono::milliseconds headTimeout{10000};
        // A body may pause this long between two bytes.
        std::chrono::milliseconds bodyIdleTimeout{30000};
        // A body must be complete this long after the connection's first byte, unless the caller is
        // signed in. The three time-outs answer 408 and close.
        std::chrono::milliseconds bodyTotalTimeout{30000};
        // A file sent from disk whose peer takes none of it for this long is given up (the connection
        // closes), so a reader that stopped holds no descriptor or slot for ever.
        std::chrono::milliseconds sendStallTimeout{60000};
        // Connections past these (in all, and from one peer address) are answered 503 and closed. The
        // total is further held below the process's descriptor limit (connectionCap), read when the server
        // is made. At the total, the oldest connection that has not sent a whole head yet is answered 503
        // and closed to make room instead, so peers that never finish a head cannot keep others out; and
        // connections not signed in get at most the total less a quarter (signedInShare).
        size_t maxConnections = 1024;
        size_t maxConnectionsPerPeer = 64;
        // Connections on the tunnel listener, all from 127.0.0.1, have a cap of their own: 256 UDP tunnel
        // streams and what a reverse tunnel brings.
        size_t maxTunnelConnections = 320;
        // Requests the router answers at once (GatewayRouter::answersAtOnce) are routed on the I/O thread.
        bool quickRoutesOnIOThread = true;
        // WebSocket messages the router handles at once (GatewayRouter::messageAnswersAtOnce) go to it from
        // the I/O thread instead of the worker pool, unless earlier messages of the socket are still there.
        bool messagesOnIOThread = true;
        // A frame the router sends from another thread (a turn's delta) is written on that thread when the
        // connection's loop has nothing queued, instead of waking the loop to write it.
        bool directFrames = true;
        // After a WebSocket message its loop polls this long for the next one before it blocks (see
        // LoopPoller); 0 blocks at once. At most `pollingLoops` loops poll at a time (0: a quarter of the
        // I/O threads, at least one).
        std::chrono::microseconds pollAfterMessage{100};
        size_t pollingLoops = 0;
    };

    // (true, none) when listening; (false, message) when the listener could not be set up; (false, none)
    // when stopped.
    using StatusCallback = std::function<void(bool running, const std::optional<std::string>& error)>;

    virtual ~HTTPWebSocketServer() = default;

    // (Re)starts the listener on `port` clamped into 0...65535 (0 picks a free port), on the address
    // `bindAddress` names (ListenAddress; empty: every interface). Stops first, which reports (false,
    // none). Binding happens before start returns: success logs "网关已启动，监听端口 :<port>" and reports
    // (true, none); failure (port in use, an address that is no IP address, ...) logs
    // "网关启动失败：<reason>" at level error and reports (false, reason). Never throws. Callbacks run on the
    // calling thread, after start's own locks.
    virtual void start(int port, const std::string& bindAddress) = 0;
    void start(int port) { start(port, std::string()); }
    // Closes the listener and every connection; reports (false, none) even when already stopped.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    virtual uint16_t boundPort() const = 0; // 0 when not running
    // The preview listener: start() opens it beside the gateway's, on the same address at a port the
    // system picks, and tells the router (GatewayRouter::setPreviewListenerPort). It serves previewed pages
    // alone, so they run in an origin of their own. 0 when not running or it could not be opened.
    virtual uint16_t previewPort() const = 0;
    virtual void setOnStatusChange(StatusCallback callback) = 0;

    // What the router sees as the remote host of a tunnel-listener connection: neither loopback nor a LAN
    // address, so such a connection gets ordinary authorisation only.
    static constexpr std::string_view kTunnelRemoteHost = RequestAdmission::kTunnelRemoteHost;
    // Opens a second listener on 127.0.0.1 at a system-chosen port for the connections the UDP tunnel
    // bridges from phones on the internet. They reach the router with the remote host kTunnelRemoteHost,
    // never as loopback peers, and are held to maxTunnelConnections instead of the per-peer cap (they all
    // come from 127.0.0.1; the tunnel bounds streams per phone) and to the total. Returns the port (the same
    // one while it runs), or 0 when the server is stopped or the listener cannot be set up. stop() and
    // start() close it.
    virtual uint16_t startTunnelListener() = 0;

    // Descriptors kept for everything else the gateway opens (agents' pipes, files, databases, outgoing
    // connections): at most half the limit, at most kDescriptorReserve.
    static constexpr size_t kDescriptorReserve = 256;
    // The total connection cap under a descriptor limit of `descriptorLimit` (0: unknown, `configured`
    // stands), never more than `configured` and at least 1.
    static size_t connectionCap(size_t configured, uint64_t descriptorLimit);
    // The part of a total cap of `cap` that only connections whose caller signed in may fill.
    static size_t signedInShare(size_t cap) { return cap / 4; }

    static uint16_t clampPort(int port);
    // The peer address as the router sees it: the interface zone ("%eth0") and an IPv4-mapped prefix
    // ("::ffff:") dropped, white space trimmed.
    static std::string normalizeRemoteHost(std::string_view address);
};

// The router is kept for the server's life. Log lines go to router->emitLog with the source "Server".
std::unique_ptr<HTTPWebSocketServer> makeHTTPWebSocketServer(std::shared_ptr<GatewayRouter> router,
                                                             HTTPWebSocketServer::Options options = {});

} // namespace zerva
