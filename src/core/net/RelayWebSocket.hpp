#pragma once
// The seam between the relay client and its outgoing WebSocket: the client talks to this interface, the
// daemon passes the concrete connector (asio + TLS over the project's WebSocket codec, in src/server), and
// tests may pass their own.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zerva {

// One open client WebSocket. Thread rule: receive() on one thread at a time; sendText(), isOpen() and close()
// from any thread.
class RelayWebSocket {
public:
    virtual ~RelayWebSocket() = default;
    // The next text message (a binary one as its bytes); none once the socket closed or failed, or `stop`
    // was requested.
    virtual std::optional<std::string> receive(std::stop_token stop) = 0;
    // Sends one text message, masked; waits until it is written. False when the socket is not open or the
    // write failed.
    virtual bool sendText(std::string_view text) = 0;
    virtual bool isOpen() const = 0;
    // Sends a close frame with `code` (when still open) and ends the connection. Idempotent.
    virtual void close(uint16_t code) = 0;
};

struct RelayWebSocketRequest {
    std::string url; // ws:// or wss://
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds timeout{std::chrono::seconds(20)}; // connection and upgrade together
};

struct RelayWebSocketOpenResult {
    std::shared_ptr<RelayWebSocket> socket; // set when the upgrade succeeded
    int httpStatus = 0;                     // the status of a refused upgrade, 0 when none was read
    std::string error;                      // why it failed (never holds a header value)
};

// Opens a WebSocket; blocks the calling thread until it is open, refused, timed out or `stop` is requested.
using RelayWebSocketConnector =
    std::function<RelayWebSocketOpenResult(const RelayWebSocketRequest& request, std::stop_token stop)>;

} // namespace zerva
