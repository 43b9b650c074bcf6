#pragma once
// ZervaRouter: the one application object behind every entry point of the gateway. The local server and
// the relay hand it each HTTP request and each live-channel socket; one admission step decides who may pass
// (pairing token, session cookie, one-shot tickets, LAN trust; Host, Origin, the sign-in limits) before
// any route, which then reads only the caller's identity. It resolves the agent and target a request
// addresses and answers the routes it knows.
//
// Thread rule: every member may be called from any thread, concurrently. One mutex guards the cookie,
// ticket and socket tables; it is held only for short table operations, never while a callback, provider,
// store or socket is called. Callbacks run on the thread of the code that caused them. No member throws.
// Own the router through a std::shared_ptr: the MCP server's callbacks hold it weakly.
#include "core/models/AgentProfile.hpp"
#include "core/models/PylonLogEntry.hpp"
#include "core/models/PylonSession.hpp"
#include "core/models/ZervaConfig.hpp"
#include "core/router/GatewayRouter.hpp"
#include "core/router/RateLimiter.hpp"
#include "core/router/RequestAdmission.hpp"
#include "platform/Dates.hpp"
#include "platform/Json.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

class AccountSyncStore;
class AgentExecutionCoordinator;
class ConfigStore;
class DeferredWorkRunner;
class MCPAdminRoutes;
class MCPEndpointRoute;
class PreviewCredentials;
class SSHWorkspaceCache;
class SessionForkRoutes;
class SessionStore;
class SpaceOrchestrator;
class WorkspacePathPolicy;
class UsageCostTracker;
class ZervaMCPServer;
class ZeroKnowledgePushDispatcher;
struct ZeroKnowledgePushAlert;

class ZervaRouter final : public GatewayRouter, public std::enable_shared_from_this<ZervaRouter> {
public:
    // What every route works on: the path with an "/a/<agent>" prefix removed, and the agent and target
    // the request names.
    struct RouteTarget {
        std::string path;
        std::optional<std::string> agentID;
        std::optional<std::string> targetID;
        bool operator==(const RouteTarget&) const = default;
    };

    // The reachability state, carried in its client form until the traversal subsystem provides it.
    struct NATStatusReport {
        std::vector<std::string> allCandidateEndpoints;
        Json document; // the status's dictionary form, passed on unchanged
    };
    // A hole-punch rendezvous result: the tunnel's public endpoint in its dictionary form ("mac_ip",
    // "mac_port", …) and the tunnel key as Base64 text.
    struct P2PPunchAnswer {
        Json endpoint;
        std::string p2pKey;
    };

    using Callback = std::function<void()>;
    using NATStatusProvider = std::function<std::optional<NATStatusReport>()>;
    using PowerStatusProvider = std::function<std::optional<Json>()>; // the power snapshot's dictionary
    using P2PPunchHandler = std::function<std::optional<P2PPunchAnswer>(
        const std::string& clientIP, int64_t clientPort, const std::string& clientNAT,
        const std::string& sessionToken)>;
    using TimeSource = std::function<Timestamp()>;

    static constexpr int64_t kSessionCookieLifetimeSeconds = 2'592'000; // 30 days
    static constexpr int64_t kTicketLifetimeSeconds = 60;
    // The close code of a channel whose pairing token was changed.
    static constexpr uint16_t kClosePolicyViolation = 1008;
    // Account registration and password sign-in, for each peer address and for all peers together.
    static constexpr RateLimiter::Rule kRegistrationPerPeer{5, std::chrono::minutes(1)};
    static constexpr RateLimiter::Rule kRegistrationTotal{20, std::chrono::seconds(15)};
    static constexpr RateLimiter::Rule kSignInPerPeer{10, std::chrono::seconds(6)};
    static constexpr RateLimiter::Rule kSignInTotal{30, std::chrono::seconds(2)};

    // Keeps the three required objects (none may be null); creates a room engine at the default location
    // and an account store over the configuration store's folder when none is given, and always its own
    // usage tracker. Installs the coordinator's mcpServersProvider (the configured MCP servers, read anew
    // on every call), replacing any earlier one.
    ZervaRouter(std::shared_ptr<ConfigStore> configStore, std::shared_ptr<SessionStore> sessionStore,
                std::shared_ptr<AgentExecutionCoordinator> coordinator,
                std::shared_ptr<SpaceOrchestrator> spaceOrchestrator = nullptr,
                std::shared_ptr<AccountSyncStore> accountSyncStore = nullptr);
    ~ZervaRouter() override;
    ZervaRouter(const ZervaRouter&) = delete;
    ZervaRouter& operator=(const ZervaRouter&) = delete;

    const std::shared_ptr<ConfigStore>& configStore() const { return configStore_; }
    const std::shared_ptr<SessionStore>& sessionStore() const { return sessionStore_; }
    const std::shared_ptr<AgentExecutionCoordinator>& coordinator() const { return coordinator_; }
    const std::shared_ptr<SpaceOrchestrator>& spaceOrchestrator() const { return spaceOrchestrator_; }
    const std::shared_ptr<AccountSyncStore>& accountSyncStore() const { return accountSyncStore_; }
    const std::shared_ptr<UsageCostTracker>& usageTracker() const { return usageTracker_; }

    // Callbacks and providers start unset; an unset one is skipped, a provider answering none counts as
    // not available.
    void setOnLog(LogCallback callback);
    void setOnSessionsChanged(Callback callback);
    void setOnConfigChanged(Callback callback);
    void setOnUsageChanged(Callback callback);
    void setNATStatusProvider(NATStatusProvider provider);
    void setPowerStatusProvider(PowerStatusProvider provider);
    void setP2PPunchHandler(P2PPunchHandler handler);
    void setPushDispatcher(std::shared_ptr<ZeroKnowledgePushDispatcher> dispatcher);
    std::shared_ptr<ZeroKnowledgePushDispatcher> pushDispatcher() const;
    // When set, replaces the configuration's allowLANNoAuth for this run.
    void setAllowLANNoAuthOverride(std::optional<bool> value);
    std::optional<bool> allowLANNoAuthOverride() const;
    // The clock of cookie and ticket lifetimes (tests move it).
    void setTimeSource(TimeSource now);

    // The built-in MCP server, created on first use; its log lines go to onLog and its notifications are
    // broadcast as "mcp.notification" while the router lives.
    std::shared_ptr<ZervaMCPServer> mcpServer();
    void setMCPServer(std::shared_ptr<ZervaMCPServer> server);

    // GatewayRouter. handleHTTP answers every request; the upgrade checks follow the rules of the
    // static helpers below.
    HTTPResponseKind handleHTTP(const HTTPRequestData& request) override;
    bool answersAtOnce(const HTTPRequestData& request) override;
    bool messageAnswersAtOnce(const std::string& text) override;
    // Signed in (token, cookie or LAN trust) and not refused by the Host and Origin rules.
    bool isAuthorized(const HTTPRequestData& request) override;
    // A ticket taken with a cookie or LAN trust is held to the Host and Origin rules of `request` when
    // one is given; one taken with the token is not.
    WSTicketResult consumeWSTicket(const std::optional<std::string>& ticket,
                                   const std::vector<std::string>& protocols,
                                   const HTTPRequestData* request) override;
    // 101 for a ticket taken with the token, or the pairing token itself; else 403 when the Host or
    // Origin rule refuses the upgrade; else 101 for a ticket, a live cookie or LAN trust; else 401.
    WebSocketAdmission admitWebSocket(const HTTPRequestData& request,
                                      const std::vector<std::string>& protocols) override;
    void registerWebSocket(const std::shared_ptr<WebSocketClientSink>& sink,
                           const std::optional<std::string>& agentID,
                           const std::optional<std::string>& targetID) override;
    // One JSON-RPC message of a registered socket, handled to the end on the caller's thread; answers go
    // to that socket only for requests carrying an "id". Unreadable messages are dropped silently.
    void handleWebSocketText(const std::string& text, const std::string& connectionID) override;
    void takeWebSocketText(std::string text, const std::string& connectionID) override;
    // A message past 64 KiB is left to the worker, which reads it once.
    bool handleWebSocketTextAtOnce(const std::string& text, const std::string& connectionID) override;
    void unregisterWebSocket(const std::string& connectionID) override;
    void setPreviewListenerPort(uint16_t port) override { previewListenerPort_.store(port); }
    void emitLog(const PylonLogEntry& entry) override;

    // A new entry (fresh id, current time) to onLog; nothing when onLog is unset.
    void log(PylonLogEntry::Level level, const std::string& source, const std::string& message);

    // The profile a request addresses: the agent with that id (ignoring case, enabled or not), else the
    // enabled default agent, else the first enabled one, else the first one, else a disabled placeholder
    // "antigravity". Never fails.
    AgentProfile resolveAgent(const std::optional<std::string>& requestedID) const;
    // resolveAgent, with the requested target (trimmed, matched exactly among its resolved targets) made
    // active on the returned copy only.
    AgentProfile resolveEffectiveAgent(const std::optional<std::string>& requestedID,
                                       const std::optional<std::string>& requestedTargetID) const;

    // The live-channel sockets registered now.
    size_t activeWebSocketCount();
    // After the pairing token changed (a rotation, or another config.json): the cookies and tickets made
    // under the former one are forgotten and its channels closed. Cheap when the token is unchanged; call
    // it on every change of the configuration.
    void revokeStaleCredentials();

    // Sends the event to every registered socket whose default agent is unset or equals `agentID`
    // (ignoring case), `primarySink` first when it is not among them.
    void broadcastInteractionEvent(const std::string& type, const std::optional<std::string>& agentID,
                                   const Json& payload,
                                   const std::shared_ptr<WebSocketClientSink>& primarySink = nullptr);
    // "settings.changed" with the profile's snapshot to every socket without a default agent or opened
    // for this agent (ignoring case).
    void broadcastSettingsChanged(const AgentProfile& agent);
    // The eight keys of the "settings.changed" payload, from the profile as given.
    static Json settingsSnapshotJSON(const AgentProfile& agent);

    // ---- Sessions: dictionaries, merged histories (ZervaRouterSessionRoutes.cpp) ----
    // The session dictionary of the HTTP routes (exactly eight keys).
    static Json sessionJSON(const PylonSession& session);
    // The message dictionary of the HTTP routes and the live channel; the tool call id is never sent.
    static Json messageJSON(const PylonMessage& message);
    // The stored and native histories of one conversation as one list; none when neither exists.
    std::optional<std::vector<PylonMessage>> resolveMergedMessages(const std::string& sessionID,
                                                                   const std::optional<PylonSession>& stored,
                                                                   const AgentProfile& agent);
    // The agent's own history of the conversation, looked up by the session's external id first (a summary
    // of it will do), or none.
    std::optional<std::vector<PylonMessage>>
    nativeHistory(const std::string& sessionID, const PylonSession* stored, const AgentProfile& agent);
    static std::vector<PylonMessage> mergeStoredAndNativeMessages(const std::vector<PylonMessage>& stored,
                                                                  const std::vector<PylonMessage>& native,
                                                                  bool diverged);
    // The session list before paging: native sessions folded into the stored ones they continue, room
    // sessions dropped, newest first, and only the substantive sessions unless none is.
    static std::vector<PylonSession> foldSessionListing(const std::vector<PylonSession>& stored,
                                                        const std::vector<PylonSession>& native);
    // The list route's body ("has_more", "sessions" as sessionJSON each, "total") as dumpCompact writes it.
    static std::string sessionPageJSON(const std::vector<const PylonSession*>& sessions, int64_t total,
                                       bool hasMore);

    // ---- OpenAI-compatible endpoint (ZervaRouterOpenAIRoutes.cpp) ----
    // The text of the last user message of an OpenAI-style message list that has any; "" when none has.
    static std::string extractLastUserPrompt(const Json& messages);
    // One event-stream record: "data: " + a compact "chat.completion.chunk" object + two line feeds; the
    // finish reason is JSON null when absent. None when the object cannot be serialised.
    static std::optional<std::string> sseChunk(const std::string& id, int64_t created,
                                               const std::string& model, const Json& delta,
                                               const std::optional<std::string>& finishReason);

    // The one builder of JSON answers: compact body ("{}" when it cannot be serialised), "Content-Type",
    // "Content-Length" and "Access-Control-Allow-Origin: *", then `extraHeaders` replacing defaults.
    static HTTPResponseKind jsonResponse(int status, const Json& object,
                                         const HTTPHeaderMap& extraHeaders = {});
    // The same for a body already written as JSON text.
    static HTTPResponseKind jsonTextResponse(int status, std::string body,
                                             const HTTPHeaderMap& extraHeaders = {});
    // {"error": {"message": message}}.
    // An answer a credential let through carries no "Access-Control-Allow-Origin: *": a page of any
    // origin that made the request with an ambient credential (LAN trust) must not read it, nor one that
    // came by the token in a way it should not have (a previewed page).
    static HTTPResponseKind withoutOpenCORS(HTTPResponseKind answer, const CallerIdentity& caller);
    static HTTPResponseKind errorResponse(int status, const std::string& message);
    // 200 "OK", 201 "Created", 400 "Bad Request", 401 "Unauthorized", 403 "Forbidden", 404 "Not Found",
    // 409 "Conflict", 429 "Too Many Requests", anything else "Error".
    static std::string reasonPhrase(int status);

    static RouteTarget resolveTarget(const HTTPRequestData& request);
    // A direct peer on a private, link-local or carrier-grade network: no proxy header at all (even an
    // empty one), not loopback. Only the first two numbers of an IPv4 address are examined.
    static bool isDirectLANPeer(const HTTPRequestData* request);
    // Trust without a credential (LAN trust) is only for requests no
    // web page can forge: no "Origin" header, and a "Host" naming an IP address, "localhost",
    // `localHostName` or its own ".local" name (ignoring case), with or without a port
    // (RequestAdmission::answersToHost).
    static bool permitsAmbientTrust(const HTTPRequestData& request, std::string_view localHostName);
    // A program on this machine (RequestAdmission::isLoopbackProgram) whose socket belongs to the user the
    // gateway runs as: false without the connection's ports (no socket to ask about).
    static bool isOwnUsersProgram(const HTTPRequestData& request);
    // The value of cookie `name` in a Cookie header (pieces split at ";", spaces and tabs trimmed).
    static std::optional<std::string> extractCookie(std::string_view name, std::string_view header);
    // 32 upper-case hexadecimal characters from the CSPRNG (cookies and tickets).
    static std::string makeSecretValue();

    // Route groups that take the request after the core routes; each answers none for a path it does
    // not serve, so the chain goes on.
    std::optional<HTTPResponseKind>
    handleLocalAgentsAndWorkspaceGitRoute(const std::string& path, const HTTPRequestData& request,
                                          const std::optional<std::string>& routeAgentID,
                                          const std::optional<std::string>& routeTargetID);
    // The workspace git, checkpoint and safety routes (WorkspaceGitRoutes, SafetyRoutes).
    std::optional<HTTPResponseKind>
    handleWorkspaceGitAndSafetyRoutes(const std::string& path, const HTTPRequestData& request,
                                      const std::optional<std::string>& routeAgentID,
                                      const std::optional<std::string>& routeTargetID);
    std::optional<HTTPResponseKind> handleStageP6Route(const std::string& path,
                                                       const HTTPRequestData& request,
                                                       const std::optional<std::string>& routeAgentID,
                                                       const std::optional<std::string>& routeTargetID);

private:
    struct TicketEntry {
        Timestamp expiresAt;
        std::optional<std::string> agentID;
        std::optional<std::string> targetID;
        bool byToken = false;     // taken with the pairing token, so no page can have asked for it
        std::string pairingToken; // the token of its day: a rotation ends it
    };
    struct CookieEntry {
        Timestamp expiresAt;
        std::string pairingToken; // the token of its day: a rotation ends it
    };
    // What the admission step decided: who calls, or why the request may not pass (answered 403).
    struct Admission {
        CallerIdentity caller;
        std::optional<std::string> refusal;
    };
    struct SocketState {
        std::weak_ptr<WebSocketClientSink> sink;
        std::optional<std::string> defaultAgentID;
        std::optional<std::string> defaultTargetID;
        std::optional<std::string> boundSessionID;
        std::string pairingToken; // the token of its day: a rotation closes the channel
    };

public:
    // One prompt waiting for a busy session.
    struct QueuedWSPrompt {
        std::string id; // lower-case UUID, the events' "queue_id"
        std::weak_ptr<WebSocketClientSink> sink;
        std::string text;
        std::map<std::string, std::string> options;
        std::optional<std::string> targetID;
    };
    using TurnOptions = std::map<std::string, std::string>;

private:
    struct Hooks {
        LogCallback onLog;
        Callback onSessionsChanged, onConfigChanged, onUsageChanged;
        NATStatusProvider natStatusProvider;
        PowerStatusProvider powerStatusProvider;
        P2PPunchHandler p2pPunchHandler;
        std::shared_ptr<ZeroKnowledgePushDispatcher> pushDispatcher;
        std::optional<bool> allowLANNoAuthOverride;
        TimeSource now;
    };

    Hooks hooks() const;
    Timestamp now() const;
    bool effectiveAllowLANNoAuth(const ZervaConfig& config) const;
    // LAN trust in force, a direct LAN peer, and a request that permits ambient trust.
    bool hasAmbientLANTrust(const ZervaConfig& config, const HTTPRequestData* request) const;
    // The admission step. `upgrade`: the request opens a WebSocket, which the Origin rule treats as a
    // change of state. No side effect but the removal of an expired cookie.
    Admission admit(const HTTPRequestData& request, const ZervaConfig& config, bool upgrade);
    // The hosts of the addresses the gateway publishes (NAT status), for the Host rule.
    std::vector<std::string> publishedHosts() const;
    // The 429 answer when `request` is a registration or sign-in over its limit (the attempt counts).
    std::optional<HTTPResponseKind> overLimit(const HTTPRequestData& request);
    // A sign-in answered 401 counts against its peer's limit.
    void countFailedSignIn(const HTTPRequestData& request, const HTTPResponseKind& answer);
    // Takes the ticket out of the table: its entry while it lives, none otherwise.
    std::optional<TicketEntry> takeWSTicket(const std::optional<std::string>& ticket,
                                            const std::vector<std::string>& protocols);
    // Cookies, tickets and channels belong to the pairing token they were made under.
    bool checkSessionCookie(const std::string& value, const std::string& pairingToken);
    void issueSessionCookie(const std::string& value, const std::string& pairingToken);
    void issueWSTicket(const std::string& ticket, const RouteTarget& route, bool byToken);
    // Forgets the request's "zerva_session" cookie; false when it had none that was live.
    bool endSessionCookie(const HTTPRequestData& request);

    HTTPResponseKind handleHealth(const CallerIdentity& caller);
    HTTPResponseKind handlePasswordLogin(const HTTPRequestData& request, const CallerIdentity& caller);
    // POST "/auth/logout": the request's cookie ends (the browser is told to drop it too).
    HTTPResponseKind handleSignOut(const HTTPRequestData& request);
    HTTPResponseKind handleWSTicket(const RouteTarget& route, const CallerIdentity& caller);
    HTTPResponseKind handleP2PPunch(const HTTPRequestData& request);
    // A request of the preview listener: the Host and Origin rules, then previews alone.
    HTTPResponseKind handlePreviewListener(const HTTPRequestData& request);
    HTTPResponseKind dispatch(const HTTPRequestData& request, const CallerIdentity& caller);

    static void sendEvent(WebSocketClientSink& sink, const std::string& type, const Json& payload);
    // The "event" notification of `type` as dumpCompact writes it, its payload appended by `writePayload`;
    // `expectedSize` is reserved, with room for the WebSocket frame's header.
    static std::string eventText(std::string_view type, const std::function<void(std::string&)>& writePayload,
                                 size_t expectedSize = 0);
    // The same in two halves, for an event made in pieces: what goes before the payload and after it.
    static constexpr std::string_view kEventHead =
        R"({"jsonrpc":"2.0","method":"event","params":{"payload":)";
    static void appendEventTail(std::string& out, std::string_view type);
    // Nothing is sent when `id` is null (the request carried no id).
    static void sendRPCResult(WebSocketClientSink& sink, const Json* id, const Json& result);
    static void sendRPCError(WebSocketClientSink& sink, const Json* id, int code, const std::string& message);
    static void sendSettingsSnapshot(WebSocketClientSink& sink, const AgentProfile& agent);

    // ---- Route families, in the order of the dispatch chain; each answers none for paths it does not
    // serve. ----
    // "/api/zerva/manifest", models, agent settings and gateways, their updates (ZervaRouterAgentRoutes.cpp)
    std::optional<HTTPResponseKind> handleAgentRoutes(const RouteTarget& route,
                                                      const HTTPRequestData& request);
    // "/api/chat/workspaces", the workspace matrix and the rooms (ZervaRouterWorkspaceRoutes.cpp)
    std::optional<HTTPResponseKind> handleWorkspaceRoutes(const RouteTarget& route,
                                                          const HTTPRequestData& request);
    // Push registration, test push, remote interrupt (ZervaRouterPushRoutes.cpp)
    std::optional<HTTPResponseKind> handlePushRoutes(const RouteTarget& route,
                                                     const HTTPRequestData& request);
    // Pending approvals and questions and their answers (ZervaRouterInteractionRoutes.cpp)
    std::optional<HTTPResponseKind> handleInteractionRoutes(const RouteTarget& route,
                                                            const HTTPRequestData& request);
    // Session list, search, creation and the per-session routes (ZervaRouterSessionRoutes.cpp)
    std::optional<HTTPResponseKind> handleSessionRoutes(const RouteTarget& route,
                                                        const HTTPRequestData& request);
    // Workspace files (ZervaRouterFileRoutes.cpp)
    std::optional<HTTPResponseKind> handleFileRoutes(const RouteTarget& route,
                                                     const HTTPRequestData& request);
    // "/v1/models" and "/v1/chat/completions" (ZervaRouterOpenAIRoutes.cpp)
    std::optional<HTTPResponseKind> handleOpenAIRoutes(const RouteTarget& route,
                                                       const HTTPRequestData& request);

    // ---- Live channel (ZervaRouterChannel.cpp); prompt submission (ZervaRouterPromptSubmit.cpp) ----
    // The "prompt.submit" method; `sink` is the asking socket. The prompt's text is taken out of `params`.
    void handlePromptSubmit(const std::shared_ptr<WebSocketClientSink>& sink, const std::string& connectionID,
                            const Json* id, Json& params);

    // ---- Prompt turns (ZervaRouterPromptTurns.cpp) ----
    void startWSPromptTurn(const std::string& sessionID, std::string promptText, const TurnOptions& options,
                           const std::optional<std::string>& targetID,
                           const std::shared_ptr<WebSocketClientSink>& sink);

    // ---- Prompt queue and desktop queue monitor (ZervaRouterPromptQueue.cpp) ----
    void startNativeQueueMonitorIfNeeded();
    void stopNativeQueueMonitor();
    // The "queued_prompts" list: router-queued prompts of the session and the desktop app's own.
    Json queuedPromptsJSON(const std::string& sessionID, const std::optional<std::string>& externalSessionID,
                           const AgentProfile& agent);
    void broadcastQueueSnapshot(const std::string& sessionID, const AgentProfile& agent,
                                const std::shared_ptr<WebSocketClientSink>& primarySink);

    const std::shared_ptr<ConfigStore> configStore_;
    const std::shared_ptr<SessionStore> sessionStore_;
    const std::shared_ptr<AgentExecutionCoordinator> coordinator_;
    const std::shared_ptr<SpaceOrchestrator> spaceOrchestrator_;
    const std::shared_ptr<AccountSyncStore> accountSyncStore_;
    const std::shared_ptr<UsageCostTracker> usageTracker_;
    const std::string localHostName_;

    mutable std::mutex hooksMutex_;
    Hooks hooks_; // guarded by hooksMutex_

    std::mutex mcpMutex_;
    std::shared_ptr<ZervaMCPServer> mcpServer_; // guarded by mcpMutex_

    // The body of /health for a caller that is not signed in, with the configuration it was made from.
    struct PublicHealth {
        std::shared_ptr<const ZervaConfig> config;
        std::string body;
    };
    std::mutex healthMutex_;
    PublicHealth publicHealth_; // guarded by healthMutex_

    RateLimiter registrationLimit_{kRegistrationPerPeer, kRegistrationTotal};
    RateLimiter signInLimit_{kSignInPerPeer, kSignInTotal};

    std::mutex mutex_;
    std::map<std::string, CookieEntry> validSessionCookies_; // guarded by mutex_
    std::string credentialsToken_; // the token the credentials above were last checked against; mutex_
    std::unique_ptr<PreviewCredentials> previewCredentials_; // made by the constructor
    std::atomic<uint16_t> previewListenerPort_{0};
    std::map<std::string, TicketEntry> wsTickets_;                              // guarded by mutex_
    std::map<std::string, SocketState> sockets_;                                // guarded by mutex_
    std::map<std::string, std::vector<QueuedWSPrompt>> queuedPromptsBySession_; // guarded by mutex_
    std::set<std::string> activeWSSessions_;                                    // guarded by mutex_

    // ---- sessions: private members and helpers ----
    // Per-session routes; `id` has passed NativeSessionReader::isSafeSessionID.
    HTTPResponseKind handleRenameSession(const std::string& id, const HTTPRequestData& request,
                                         const RouteTarget& route);
    HTTPResponseKind handleDeleteSession(const std::string& id, const HTTPRequestData& request,
                                         const RouteTarget& route);
    HTTPResponseKind handleSessionMessages(const std::string& id, const HTTPRequestData& request,
                                           const RouteTarget& route);
    HTTPResponseKind handleSessionQueue(const std::string& id, const RouteTarget& route);
    HTTPResponseKind handleMutationSnapshot(const std::string& id, const RouteTarget& route);
    // List, search and creation (ZervaRouterSessionList.cpp).
    HTTPResponseKind handleSessionList(const HTTPRequestData& request, const RouteTarget& route);
    HTTPResponseKind handleSessionSearch(const HTTPRequestData& request, const RouteTarget& route);
    HTTPResponseKind handleCreateChatSession(const HTTPRequestData& request, const RouteTarget& route);
    void notifySessionsChanged();

    // ---- agents: private members and helpers ----
    friend struct AgentRoutesTestAccess; // unit tests reach enrichRemoteTargets through it
    // The profile as phones may see it (no apiKey, no secret runtime setting, no saved token); every
    // descriptor, answer and broadcast of these routes is built from it.
    static AgentProfile clientViewOf(AgentProfile agent);
    // Runtime settings holding secrets ("api_key"): stored, never sent or logged.
    static bool isSecretSettingKey(std::string_view key);
    // Hermes targets without a token take a saved one (by id, else by address); nothing is stored.
    static std::vector<RemoteTargetProfile>
    enrichRemoteTargets(const std::vector<RemoteTargetProfile>& targets,
                        const std::map<std::string, std::pair<std::string, std::string>>& savedCreds);
    // The 25-key descriptor of the manifest; `targets` are the agent's enriched targets.
    static Json agentManifestJSON(const AgentProfile& agent, const std::vector<RemoteTargetProfile>& targets);
    // The "ok", "agent_id", capabilities, schema, settings, targets and active target of one agent.
    static Json agentSettingsJSON(const AgentProfile& agent);
    static Json agentGatewaysJSON(const AgentProfile& agent);
    HTTPResponseKind handleManifest();
    HTTPResponseKind handleModelOptions(const RouteTarget& route);
    HTTPResponseKind handleAgentSettingsUpdate(const RouteTarget& route, const HTTPRequestData& request);
    HTTPResponseKind handleGatewaySelect(const RouteTarget& route, const HTTPRequestData& request);
    HTTPResponseKind handleModelSet(const RouteTarget& route, const HTTPRequestData& request);
    // Change rules, run inside ConfigStore::update; each does nothing when no profile has `agentID`.
    static void applyAgentSettings(ZervaConfig& config, const std::string& agentID,
                                   const std::map<std::string, std::string>& settings);
    static void applyGatewaySelection(ZervaConfig& config, const std::string& agentID,
                                      const std::optional<RemoteTargetProfile>& newTarget,
                                      const std::string& targetID);
    static void applyModelSelection(ZervaConfig& config, const std::string& agentID, const std::string& model,
                                    const std::string& provider);
    // The profile `resolved.id` names in `config`, else `resolved` unchanged.
    static AgentProfile updatedAgent(const ZervaConfig& config, const AgentProfile& resolved);

    // ---- channel: private members and helpers ----
    // One method of the live channel; `state` is the socket's entry as copied when the message arrived.
    using ChannelMethod = void (ZervaRouter::*)(const std::shared_ptr<WebSocketClientSink>& sink,
                                                const std::string& connectionID, const SocketState& state,
                                                const Json* id, const Json& params);
    void channelSessionCreate(const std::shared_ptr<WebSocketClientSink>& sink,
                              const std::string& connectionID, const SocketState& state, const Json* id,
                              const Json& params);
    void channelSessionResume(const std::shared_ptr<WebSocketClientSink>& sink,
                              const std::string& connectionID, const SocketState& state, const Json* id,
                              const Json& params);
    void channelSessionFork(const std::shared_ptr<WebSocketClientSink>& sink, const std::string& connectionID,
                            const SocketState& state, const Json* id, const Json& params);
    void channelApprovalResolve(const std::shared_ptr<WebSocketClientSink>& sink,
                                const std::string& connectionID, const SocketState& state, const Json* id,
                                const Json& params);
    void channelQuestionRespond(const std::shared_ptr<WebSocketClientSink>& sink,
                                const std::string& connectionID, const SocketState& state, const Json* id,
                                const Json& params);
    void channelSessionInterrupt(const std::shared_ptr<WebSocketClientSink>& sink,
                                 const std::string& connectionID, const SocketState& state, const Json* id,
                                 const Json& params);
    // The fork group over the session store, shared by the REST route and "session.fork"
    // (ZervaRouterExtensions.cpp).
    SessionForkRoutes forkRoutes() const;
    // handleWebSocketText after the message was read: `message` is a JSON object.
    void handleWebSocketMessage(Json message, const std::string& connectionID);
    // Binds the socket to the session when it is still registered.
    void bindSession(const std::string& connectionID, const std::string& sessionID);

    // An approval or question answer as the REST routes and the channel read it from a JSON object
    // (ZervaRouterInteractionRoutes.cpp); a value of the wrong type counts as missing.
    struct ApprovalAnswer {
        std::string requestID;
        bool approved = false;
        bool allowForSession = false;
        std::optional<std::string> message;
        static ApprovalAnswer read(const Json& body);
        // "本次会话允许", "同意" or "拒绝".
        std::string verdictText() const;
    };
    struct QuestionAnswer {
        std::string requestID;
        std::vector<std::string> selected;
        std::optional<std::string> freeText;
        static QuestionAnswer read(const Json& body);
    };
    // An answered approval or question, after the coordinator saw it.
    struct ResolvedInteraction {
        std::string requestID;              // the matched entry's id, else the id asked for
        std::string sessionID;              // the matched entry's session, else the caller's fallback
        std::optional<std::string> agentID; // the matched entry's agent, else the caller's fallback
        bool matched = false;
    };
    // Hands the answer to the coordinator (which runs the waiting turn's callback before returning).
    ResolvedInteraction resolveApprovalAnswer(const ApprovalAnswer& answer,
                                              const std::string& fallbackSessionID,
                                              const std::optional<std::string>& fallbackAgentID);
    ResolvedInteraction resolveQuestionAnswer(const QuestionAnswer& answer,
                                              const std::string& fallbackSessionID,
                                              const std::optional<std::string>& fallbackAgentID);
    HTTPResponseKind handlePendingInteractions(const RouteTarget& route, const HTTPRequestData& request);
    HTTPResponseKind handleApprovalResolveRoute(const RouteTarget& route, const HTTPRequestData& request);
    HTTPResponseKind handleQuestionRespondRoute(const RouteTarget& route, const HTTPRequestData& request);

    // ---- prompt: private members and helpers ----
    // One WebSocket turn: its fixed context, its accumulator and its event handling
    // (ZervaRouterPromptTurns.cpp). Holds the router and the socket weakly.
    struct WSTurn;
    // The repeating tick of the desktop queue monitor, and the one thread that starts drained prompts
    // off the caller's stack (ZervaRouterPromptQueue.cpp).
    class QueueMonitorTimer;
    class PromptStartWorker;

    // The turn context the goal verification reads; `cwd` as stored in the session.
    struct GoalTurnContext {
        std::string sessionID;
        std::weak_ptr<WebSocketClientSink> sink;
        AgentProfile agent;
        std::string cwd;
        TurnOptions options;
        std::optional<std::string> targetID;
    };
    // nothingToDo, passed and notPassed let the completion go on; fedBack ends it (a new turn runs).
    enum class GoalVerificationOutcome { nothingToDo, passed, notPassed, fedBack };
    // Runs on the thread that delivered the turn's end (ZervaRouterGoalLoop.cpp).
    GoalVerificationOutcome runGoalVerification(const GoalTurnContext& turn);
    // The round limit and the number of the round that just ended, read from the turn options.
    // The folder's own name, trailing "/" ignored: the subtitle of a turn's pushes.
    static std::string lastPathComponent(std::string path);
    static int64_t goalRoundLimit(const TurnOptions& options);
    static int64_t goalRound(const TurnOptions& options);
    // Hands the alert to the push dispatcher, when one is set, with this gateway's and the turn's names.
    void dispatchPushAlert(ZeroKnowledgePushAlert alert, const std::string& agentID,
                           const std::string& sessionID);

    // The session's current turn, the only one whose end may drain the queue or free the session.
    struct CurrentWSTurn {
        uint64_t generation = 0;
        std::shared_ptr<WSTurn> turn;
    };
    // True when `generation` is the session's current turn; with `release`, forgets it as well.
    bool isCurrentWSTurn(const std::string& sessionID, uint64_t generation, bool release);
    // Forgets the session's current turn `generation` and frees the session, when no prompt of ours waits.
    void releaseIdleWSTurn(const std::string& sessionID, uint64_t generation);
    // Ends the current turns of a session (or of every session) that the agent runner stopped without an
    // end event: each turn's socket gets "turn.stopped", and they drain their sessions like any other end.
    void endInterruptedWSTurns(const std::optional<std::string>& sessionID);
    // Starts the next queued prompt of the session, or frees the session when none waits.
    void drainNextQueuedWSPrompt(const std::string& sessionID,
                                 const std::shared_ptr<WebSocketClientSink>& fallbackSink);
    void pollNativeDesktopQueues();
    // The sink of a registered socket whose sink still lives.
    std::shared_ptr<WebSocketClientSink> connectedSink(const std::weak_ptr<WebSocketClientSink>& sink);

    HTTPResponseKind handlePushRegister(const HTTPRequestData& request);
    HTTPResponseKind handlePushTest();
    HTTPResponseKind handleRemoteInterrupt(const HTTPRequestData& request);

    uint64_t lastWSTurnGeneration_ = 0;                   // guarded by mutex_
    std::map<std::string, CurrentWSTurn> currentWSTurns_; // guarded by mutex_, by session id
    // Sessions freed by the end of our own turn: the runner may still be winding that run down, which
    // must not make the next prompt wait.
    std::set<std::string> freedWSSessions_;                            // guarded by mutex_
    std::shared_ptr<QueueMonitorTimer> nativeQueueMonitorTimer_;       // guarded by mutex_
    std::shared_ptr<PromptStartWorker> promptStarter_;                 // guarded by mutex_, made on first use
    std::map<std::string, std::string> lastBroadcastQueueDigest_;      // guarded by mutex_, by session id
    std::map<std::string, std::string> lastBroadcastFileFingerprint_;  // guarded by mutex_, by session id
    std::map<std::string, std::string> lastBroadcastIndexFingerprint_; // guarded by mutex_, by agent id

    // Folders found on SSH targets, shared with the probes that run on blockingWork_.
    const std::shared_ptr<SSHWorkspaceCache> sshWorkspaceCache_;
    // The MCP route groups, made in the constructor's body over blockingWork_; declared before it, so its
    // jobs never outlive them.
    std::unique_ptr<MCPAdminRoutes> mcpAdminRoutes_;
    std::unique_ptr<MCPEndpointRoute> mcpEndpointRoute_;
    // Routes that wait for a child process or a remote peer do it here, never on the caller's thread.
    // Declared last: it stops and joins its jobs before anything else of the router goes.
    const std::unique_ptr<DeferredWorkRunner> blockingWork_;

    // ---- files: private members and helpers ----
    // The path policy over the current workspaces, through which the file routes check and open paths.
    WorkspacePathPolicy filePolicy() const;
    // Listing and download run `ls`/`cat` over ssh when `sshTarget` is set, answered later from
    // blockingWork_; the mutating routes are local.
    HTTPResponseKind handleListFiles(const std::string& path,
                                     const std::optional<RemoteTargetProfile>& sshTarget);
    HTTPResponseKind handleDownloadFile(const std::string& path,
                                        const std::optional<RemoteTargetProfile>& sshTarget);
    HTTPResponseKind handleUploadFile(const std::string& body);
    HTTPResponseKind handleMkdir(const std::string& body);
    HTTPResponseKind handleDeleteFile(const std::string& body);

    // ---- workspace: private members and helpers ----
    // The project list of the agent a request names ("/api/chat/workspaces").
    HTTPResponseKind handleChatWorkspaces(const RouteTarget& route);
    // "/api/zerva/spaces" and its room paths; none for a method or sub-path served elsewhere.
    std::optional<HTTPResponseKind> handleSpacesRoutes(const std::string& path,
                                                       const HTTPRequestData& request);

    // ---- openai: private members and helpers ----
    HTTPResponseKind handleOpenAIModels();
    // Runs one transient turn (in-memory session only: no file, usage record, broadcast or push) for the
    // last user message; a deferred answer that the turn's thread gives when the turn ends, or an event
    // stream at once. A client that goes away interrupts the turn either way.
    HTTPResponseKind handleOpenAIChatCompletions(const HTTPRequestData& request,
                                                 const std::optional<std::string>& routeAgentID,
                                                 const std::optional<std::string>& routeTargetID);
};

} // namespace zerva
