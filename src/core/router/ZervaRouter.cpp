/*
 * Builds the router and holds what its other parts lean on: the replaceable callbacks and
 * providers, the clock, the built-in MCP server and the makers of JSON answers. Setters write into
 * one hooks record under its own mutex, and users copy what they need out of it before calling
 * anything, so a hook may be replaced while requests run. The MCP server is made on first request
 * under a second mutex and reaches back to the router through a weak pointer. Errors and other
 * JSON answers end in one function that sets the default headers; the open CORS header is taken
 * off again in a separate step for signed-in callers.
 */
#include "core/router/ZervaRouter.hpp"

#include "core/account/AccountSyncStore.hpp"
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/discovery/SSHWorkspaceProbe.hpp"
#include "core/mcp/ZervaMCPServer.hpp"
#include "core/net/ZeroKnowledgePushDispatcher.hpp"
#include "core/router/DeferredWorkRunner.hpp"
#include "core/router/MCPAdminRoutes.hpp"
#include "core/router/MCPEndpointRoute.hpp"
#include "core/router/PreviewCredentials.hpp"
#include "core/safety/UsageCostTracker.hpp"
#include "core/spaces/SpaceOrchestrator.hpp"
#include "core/storage/ConfigStore.hpp"
#include "core/storage/SessionStore.hpp"

#include <array>
#include <unistd.h>

namespace zerva {
namespace {

std::string currentHostName() {
    std::array<char, 256> buffer{};
    // One byte less than the buffer is offered, so the zero-filled last byte still ends the string
    // when a name is cut off at 255 characters. A failed lookup gives an empty name.
    if (gethostname(buffer.data(), buffer.size() - 1) != 0) return "";
    return std::string(buffer.data());
}

} // namespace

// Members are initialised in the order the class declares them, not the order written here. The
// defaults read configStore_ and coordinator_, since the parameters of those names have already
// been moved from; both members must therefore stay declared ahead of the objects built from them.
// The MCP groups need *blockingWork_, so they are made in the body, once every member exists.
ZervaRouter::ZervaRouter(std::shared_ptr<ConfigStore> configStore, std::shared_ptr<SessionStore> sessionStore,
                         std::shared_ptr<AgentExecutionCoordinator> coordinator,
                         std::shared_ptr<SpaceOrchestrator> spaceOrchestrator,
                         std::shared_ptr<AccountSyncStore> accountSyncStore)
    : configStore_(std::move(configStore)), sessionStore_(std::move(sessionStore)),
      coordinator_(std::move(coordinator)),
      spaceOrchestrator_(spaceOrchestrator ? std::move(spaceOrchestrator)
                                           : std::make_shared<SpaceOrchestrator>(configStore_, coordinator_)),
      accountSyncStore_(accountSyncStore ? std::move(accountSyncStore)
                                         : std::make_shared<AccountSyncStore>(configStore_->baseDirectory())),
      usageTracker_(std::make_shared<UsageCostTracker>(configStore_->baseDirectory())),
      localHostName_(currentHostName()), sshWorkspaceCache_(std::make_shared<SSHWorkspaceCache>()),
      blockingWork_(std::make_unique<DeferredWorkRunner>(DeferredWorkRunner::Limits{})) {
    previewCredentials_ = std::make_unique<PreviewCredentials>();
    // Holds the store, not the router, so the coordinator never keeps the router alive.
    coordinator_->mcpServersProvider = [store = configStore_] { return store->current().mcpServers; };
    // The groups live inside the router, so they may call back into it directly.
    mcpAdminRoutes_ = std::make_unique<MCPAdminRoutes>(
        configStore_, *blockingWork_,
        [this](const std::string& type, const Json& payload) {
            broadcastInteractionEvent(type, std::nullopt, payload);
        },
        [this] {
            // The hook is looked up at each change, so one installed after construction is still
            // found, and the copy runs with hooksMutex_ released.
            if (Callback changed = hooks().onConfigChanged) changed();
        },
        [this](PylonLogEntry::Level level, const std::string& source, const std::string& message) {
            log(level, source, message);
        });
    // The server is fetched only when the lambda runs. Calling mcpServer() right here would
    // capture an empty weak_from_this(), because no shared_ptr owns the router during
    // construction, and the server's callbacks would stay silent for good.
    mcpEndpointRoute_ =
        std::make_unique<MCPEndpointRoute>(configStore_, *blockingWork_, [this] { return mcpServer(); });
}

// Defined here because the unique_ptr members need the complete types that the header only
// forward-declares.
ZervaRouter::~ZervaRouter() = default;

// Returns a copy so that callers run a hook without the lock; a hook that calls a setter would
// otherwise lock the same non-recursive mutex twice. In exchange, a hook replaced a moment ago may
// still run once from an earlier copy.
ZervaRouter::Hooks ZervaRouter::hooks() const {
    std::lock_guard lock(hooksMutex_);
    return hooks_;
}

Timestamp ZervaRouter::now() const {
    TimeSource source;
    {
        // Copies the one field instead of the whole record, and the inner scope releases the lock
        // before the source is called.
        std::lock_guard lock(hooksMutex_);
        source = hooks_.now;
    }
    return source ? source() : Dates::now();
}

void ZervaRouter::setOnLog(LogCallback callback) {
    // Both components take copies before the lock is acquired; the move into hooks_ has to stay
    // last, or they would receive an emptied callback.
    usageTracker_->setOnLog(callback);      // the ledger's own warnings go to the same log
    spaceOrchestrator_->setOnLog(callback); // and the room engine's (a damaged spaces.json)
    std::lock_guard lock(hooksMutex_);
    hooks_.onLog = std::move(callback);
}

void ZervaRouter::setOnSessionsChanged(Callback callback) {
    std::lock_guard lock(hooksMutex_);
    hooks_.onSessionsChanged = std::move(callback);
}

void ZervaRouter::setOnConfigChanged(Callback callback) {
    std::lock_guard lock(hooksMutex_);
    hooks_.onConfigChanged = std::move(callback);
}

void ZervaRouter::setOnUsageChanged(Callback callback) {
    std::lock_guard lock(hooksMutex_);
    hooks_.onUsageChanged = std::move(callback);
}

void ZervaRouter::setNATStatusProvider(NATStatusProvider provider) {
    std::lock_guard lock(hooksMutex_);
    hooks_.natStatusProvider = std::move(provider);
}

void ZervaRouter::setPowerStatusProvider(PowerStatusProvider provider) {
    std::lock_guard lock(hooksMutex_);
    hooks_.powerStatusProvider = std::move(provider);
}

void ZervaRouter::setP2PPunchHandler(P2PPunchHandler handler) {
    std::lock_guard lock(hooksMutex_);
    hooks_.p2pPunchHandler = std::move(handler);
}

void ZervaRouter::setPushDispatcher(std::shared_ptr<ZeroKnowledgePushDispatcher> dispatcher) {
    std::lock_guard lock(hooksMutex_);
    hooks_.pushDispatcher = std::move(dispatcher);
}

// The returned shared_ptr keeps the dispatcher alive for its user even if another one is installed
// meanwhile.
std::shared_ptr<ZeroKnowledgePushDispatcher> ZervaRouter::pushDispatcher() const {
    std::lock_guard lock(hooksMutex_);
    return hooks_.pushDispatcher;
}

// An empty optional removes the override.
void ZervaRouter::setAllowLANNoAuthOverride(std::optional<bool> value) {
    std::lock_guard lock(hooksMutex_);
    hooks_.allowLANNoAuthOverride = value;
}

std::optional<bool> ZervaRouter::allowLANNoAuthOverride() const {
    std::lock_guard lock(hooksMutex_);
    return hooks_.allowLANNoAuthOverride;
}

void ZervaRouter::setTimeSource(TimeSource source) {
    std::lock_guard lock(hooksMutex_);
    hooks_.now = std::move(source);
}

std::shared_ptr<ZervaMCPServer> ZervaRouter::mcpServer() {
    // Held across both the test and the creation, so concurrent first callers get the same server.
    std::lock_guard lock(mcpMutex_);
    if (!mcpServer_) {
        std::weak_ptr<ZervaRouter> weak = weak_from_this();
        auto onLog = [weak](const PylonLogEntry& entry) {
            if (auto router = weak.lock()) router->emitLog(entry);
        };
        auto onNotification = [weak](const std::string& title, const std::string& message,
                                     const std::string& level) {
            if (auto router = weak.lock())
                router->broadcastInteractionEvent("mcp.notification", std::nullopt,
                                                  {{"title", title}, {"message", message}, {"level", level}});
        };
        mcpServer_ =
            std::make_shared<ZervaMCPServer>(configStore_, spaceOrchestrator_, onLog, onNotification);
    }
    return mcpServer_;
}

// Passing null makes the next mcpServer() call build a fresh one. A server given here keeps its
// own callbacks; nothing connects it to this router's log or broadcasts.
void ZervaRouter::setMCPServer(std::shared_ptr<ZervaMCPServer> server) {
    std::lock_guard lock(mcpMutex_);
    mcpServer_ = std::move(server);
}

void ZervaRouter::emitLog(const PylonLogEntry& entry) {
    LogCallback onLog = hooks().onLog;
    if (onLog) onLog(entry);
}

void ZervaRouter::log(PylonLogEntry::Level level, const std::string& source, const std::string& message) {
    LogCallback onLog = hooks().onLog;
    // The entry is made only when someone listens.
    if (onLog) onLog(PylonLogEntry::make(level, source, message));
}

std::string ZervaRouter::reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 409:
        return "Conflict";
    case 429:
        return "Too Many Requests";
    default:
        return "Error";
    }
}

HTTPResponseKind ZervaRouter::jsonResponse(int status, const Json& object,
                                           const HTTPHeaderMap& extraHeaders) {
    std::string body;
    try {
        body = dumpCompact(object);
    } catch (const std::exception&) {
        // Only the body is replaced: the status and extra headers go out as requested, so a 200
        // stays a 200 with "{}".
        body = "{}";
    }
    return jsonTextResponse(status, std::move(body), extraHeaders);
}

HTTPResponseKind ZervaRouter::jsonTextResponse(int status, std::string body,
                                               const HTTPHeaderMap& extraHeaders) {
    // Placed in their order one by one: a braced list would make every string twice.
    HTTPHeaderMap headers;
    headers.emplace_hint(headers.end(), "Access-Control-Allow-Origin", "*");
    // Measured in bytes before the body is moved away at the end; "{}" gives "2".
    headers.emplace_hint(headers.end(), "Content-Length", std::to_string(body.size()));
    headers.emplace_hint(headers.end(), "Content-Type", "application/json; charset=utf-8");
    for (const auto& [name, value] : extraHeaders)
        headers[name] = value;
    return HTTPResponseKind::buffered(status, reasonPhrase(status), std::move(headers), std::move(body));
}

// The JSON builders add the open header without knowing the caller, so this has to run on the
// finished answer. Answers for callers not signed in pass through unchanged.
HTTPResponseKind ZervaRouter::withoutOpenCORS(HTTPResponseKind answer, const CallerIdentity& caller) {
    if (caller.signedIn()) answer.eraseHeader("Access-Control-Allow-Origin");
    return answer;
}

HTTPResponseKind ZervaRouter::errorResponse(int status, const std::string& message) {
    return jsonResponse(status, {{"error", {{"message", message}}}});
}

} // namespace zerva
