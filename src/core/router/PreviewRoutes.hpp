#pragma once
// The loopback dev-server preview ("/api/preview/<port>/…"): the request goes on to that port of this
// machine, without the pairing token in its query, and the dev server's answer comes back with a sandbox
// policy on every answer, so the page never runs in the gateway's origin.
// Thread rule: handle() from any thread. The dev-server request runs through `defer` (the router's
// blocking-work runner), bounded by its own time limits and stopped when the client goes away, and
// answers later. Holds no lock of its own.
#include "core/router/DeferredWorkRunner.hpp"
#include "core/router/HTTPRequestData.hpp"
#include "core/router/HTTPResponseKind.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zerva {

class ConfigStore;

class PreviewRoutes {
public:
    // Runs the blocking part of a route and answers with its result later.
    using Defer = std::function<HTTPResponseKind(DeferredWorkRunner::Work)>;

    // `configStore` (the pairing token) must not be null.
    PreviewRoutes(std::shared_ptr<ConfigStore> configStore, Defer defer);

    // The answer of a preview path, or none for any other path.
    std::optional<HTTPResponseKind> handle(const std::string& path, const HTTPRequestData& request) const;

private:
    HTTPResponseKind preview(const std::string& path, const HTTPRequestData& request) const;
    // The raw query without the items "token" that carry the pairing token: the dev server never sees it.
    std::string withoutPairingToken(const std::string& query) const;

    const std::shared_ptr<ConfigStore> configStore_;
    const Defer defer_;
};

} // namespace zerva
