#pragma once
// The loopback dev-server preview ("/api/preview/<port>/…"). A previewed page is whatever the dev server
// (or whoever took its port) sends, so it never runs in the gateway's origin, where it could read the
// pairing token from its address or act with the gateway's cookie:
// - on the gateway's listener, a signed-in request is answered with a redirect to the preview listener
//   (the same host, a port of its own) carrying a one-shot code in place of the token;
// - the preview listener trades the code for a cookie of its own, scoped to that dev-server port's path,
//   and serves the page with it; it takes neither the token nor the gateway's cookie;
// - roads that cannot reach the preview listener (the relay, the UDP tunnel) get the page itself, under a
//   sandbox policy that gives it an opaque origin.
// Nothing of the gateway's goes on to the dev server: no token, cookie, code, Authorization,
// Proxy-Authorization, or a Referer from outside the preview's own origin.
// Thread rule: handle() from any thread. The dev-server request runs through `defer` (the router's
// blocking-work runner), bounded by its own time limits and stopped when the client goes away, and
// answers later. The credentials guard their own state.
#include "core/router/DeferredWorkRunner.hpp"
#include "core/router/HTTPRequestData.hpp"
#include "core/router/HTTPResponseKind.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zerva {

class ConfigStore;
class PreviewCredentials;

class PreviewRoutes {
public:
    // Runs the blocking part of a route and answers with its result later.
    using Defer = std::function<HTTPResponseKind(DeferredWorkRunner::Work)>;

    // `configStore` (the pairing token) must not be null; `credentials` outlives the group; `defer` may be
    // empty for admits() alone;
    // `listenerPort` is the preview listener's (0: none runs).
    PreviewRoutes(std::shared_ptr<ConfigStore> configStore, Defer defer, PreviewCredentials& credentials,
                  uint16_t listenerPort);

    // On the gateway's listener, for a signed-in caller: the answer of a preview path, or none for any
    // other path.
    std::optional<HTTPResponseKind> handle(const std::string& path, const HTTPRequestData& request) const;
    // On the preview listener: every request, after the Host and Origin rules.
    HTTPResponseKind handlePreviewListener(const HTTPRequestData& request) const;
    // A request of the preview listener with a live preview cookie (or code) for the port it names.
    bool admits(const HTTPRequestData& request) const;

private:
    struct Target {
        int64_t port;
        std::string subpath;              // "/" or "/" + the rest as decoded
        std::string rawRest;              // the rest of the raw path after the port ("" or "/…")
        std::optional<std::string> query; // raw, without the gateway's own items
    };
    // The target of a preview path; none when it names no valid port.
    std::optional<Target> parse(const std::string& path, const HTTPRequestData& request) const;
    HTTPResponseKind redirectToListener(const Target& target, const HTTPRequestData& request) const;
    HTTPResponseKind forward(const Target& target, const HTTPRequestData& request, bool sandboxed) const;
    // The raw query without the pairing token and preview codes: the dev server never sees them.
    std::string withoutGatewayItems(const std::string& query) const;

    const std::shared_ptr<ConfigStore> configStore_;
    const Defer defer_;
    PreviewCredentials& credentials_;
    const uint16_t listenerPort_;
};

} // namespace zerva
