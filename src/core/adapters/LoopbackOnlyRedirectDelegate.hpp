#pragma once
// The dev-server preview: one phone request forwarded to a development server on this machine's loopback
// interface. Only 127.0.0.1 (and, after a redirect, localhost or ::1) on the asked port is ever
// contacted; redirects anywhere else are answered, not followed. Stateless; safe from any thread.
#include "platform/HttpClient.hpp"

#include <map>
#include <optional>
#include <stop_token>
#include <string>

namespace zerva {

// Decides which redirects the preview follows: only to a loopback name on the port it was asked for.
class LoopbackOnlyRedirectDelegate {
public:
    explicit LoopbackOnlyRedirectDelegate(int allowedPort) : allowedPort_(allowedPort) {}

    // Whether to follow a redirect to `url` (absolute): an http or https URL whose host, lower-cased, is
    // "127.0.0.1", "localhost" or "::1" and whose port (80 when it names none) is the allowed one.
    bool shouldFollow(const std::string& url) const;
    int allowedPort() const { return allowedPort_; }

private:
    int allowedPort_;
};

namespace LightweightTerminalManager {

struct PreviewResponse {
    int status = 200;
    std::map<std::string, std::string> headers;
    std::string body;
    bool operator==(const PreviewResponse&) const = default;
};

// Forwards the request to http://127.0.0.1:<port><subpath>[?query] and answers with the dev server's
// status (any status, passed on), its "Content-Type" and "Cache-Control" (unless the value holds CR, LF
// or NUL), "X-Zerva-Preview-Port" and its body. "host", "authorization", "cookie", "connection", "content-length" and "accept-encoding" are not
// forwarded (the body comes back without content encoding); a body goes along unless the method is GET
// or HEAD. A port outside 1024..65535 or an unusable path answers 400 with a JSON body; a transport
// failure (nothing listening, time-out: 15 s without data, 20 s in all) answers 502 with an HTML page
// naming the port and the escaped error. Never fails otherwise; blocks until the answer is complete
// or `stop` is requested (then the transfer is abandoned and the answer is that 502 page).
PreviewResponse proxyLoopbackDevServer(int64_t port, const std::string& subpath,
                                       const std::optional<std::string>& query, const std::string& method,
                                       const std::map<std::string, std::string>& headers,
                                       const std::string& body, std::stop_token stop = {});
// The same over a given client (tests).
PreviewResponse proxyLoopbackDevServer(HttpClient& client, int64_t port, const std::string& subpath,
                                       const std::optional<std::string>& query, const std::string& method,
                                       const std::map<std::string, std::string>& headers,
                                       const std::string& body, std::stop_token stop = {});

} // namespace LightweightTerminalManager

} // namespace zerva
