#pragma once
// A stand-in for the cloud account service: the gateway's own HTTP server on a free loopback port with a
// route table (method and raw path → status, body, delay), a recorder of every request as it arrived, and
// the answers the client must cope with (each error-body shape, 204 without a body, dates with fractions,
// an answer that never comes). Requests without a route go to the mounted handler, else get 404.
//
// Thread rule: routes and the handler may be changed from the test's thread while requests run; the
// server calls in from its own threads. A stalled answer is held until the service is destroyed.
#include "core/router/GatewayRouter.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zerva {
class HTTPWebSocketServer;
}

namespace zerva::testing {

class FakeAccountService {
public:
    struct Answer {
        int status = 200;
        std::string body;
        std::chrono::milliseconds delay{0};
        bool stall = false; // never answered while the service runs
        HTTPHeaderMap headers;
    };

    // One request as the server handed it on.
    struct Request {
        std::string method;
        std::string target; // raw, escapes kept
        std::string path;   // decoded
        HTTPHeaderMap headers;
        std::string body;
        std::optional<std::string> header(const std::string& lowerName) const;
    };

    // The error bodies the client reads differently.
    enum class ErrorShape {
        nestedMessage,      // {"error": {"message": "<text>"}}
        nestedEmptyWithTop, // {"error": {"message": ""}, "message": "<text>"}
        topEmpty,           // {"message": ""}
        errorString,        // {"error": "<text>"}
        notJSON,            // <html>...
        empty,              // no body
    };

    using Handler = std::function<std::optional<HTTPResponseKind>(const HTTPRequestData&)>;

    FakeAccountService();
    ~FakeAccountService();
    FakeAccountService(const FakeAccountService&) = delete;
    FakeAccountService& operator=(const FakeAccountService&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string baseURL() const;

    void route(const std::string& method, const std::string& rawPath, Answer answer);
    // Asked for requests without a route; none: 404.
    void mount(Handler handler);

    std::vector<Request> requests() const;
    // The last request, or a failed expectation and an empty one.
    Request lastRequest() const;
    void clearRequests();
    // Waits until at least `count` requests arrived; false at the deadline.
    bool waitForRequests(size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
    // Every line the server logged.
    std::vector<std::string> logLines() const;

    static Answer json(int status, std::string body) {
        return Answer{status, std::move(body), {}, false, {}};
    }
    static Answer error(ErrorShape shape, int status, const std::string& text = "服务端拒绝");
    static Answer noContent() { return Answer{204, "", {}, false, {}}; }
    static Answer stalled() { return Answer{200, "", {}, true, {}}; }
    // A wire date with a fraction, which the client must refuse.
    static constexpr const char* kFractionalDate = "2026-01-02T03:04:05.250Z";
    // A loopback port nobody listens on (bound by the system, then given back).
    static uint16_t closedPort();

private:
    class Router;
    std::shared_ptr<Router> router_;
    std::unique_ptr<HTTPWebSocketServer> server_;
    uint16_t port_ = 0;
};

} // namespace zerva::testing
