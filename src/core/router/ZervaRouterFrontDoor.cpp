// The HTTP dispatch chain and the routes at its front: health, password login, the WebSocket ticket, the
// hole-punch rendezvous, and the 401 and 404 answers.
#include "core/account/AccountSyncStore.hpp"
#include "core/router/DeferredWorkRunner.hpp"
#include "core/router/MCPAdminRoutes.hpp"
#include "core/router/MCPEndpointRoute.hpp"
#include "core/router/PathInput.hpp"
#include "core/router/PreviewCredentials.hpp"
#include "core/router/PreviewRoutes.hpp"
#include "core/router/RequestBody.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/Crypto.hpp"
#include "platform/DecimalInteger.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <exception>

namespace zerva {
namespace {

// Takes a request from arrival to answer. handleHTTP sends preview requests their own way and
// passes the rest through admission, the limit check and dispatch. dispatch tries its routes in a
// fixed order: those above the signed-in check also meet callers who are not signed in, those
// below can rely on a signed-in one. A route family returns an empty optional to pass a request
// on, so the first that answers wins and 404 is what remains. Handlers take the configuration once
// and work from that one state. The health text for signed-out callers is shared between requests
// under healthMutex_.
const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

} // namespace

HTTPResponseKind ZervaRouter::handleHTTP(const HTTPRequestData& request) {
    try {
        // Leaves before admission, the limit check and the failed sign-in count, so
        // handlePreviewListener makes its own Host and origin checks. The try block still covers
        // it.
        if (request.previewListener) return handlePreviewListener(request);
        // Who may pass is decided here, once, before any route.
        Admission admission = admit(request, *configStore_->snapshot(), false);
        // A refused request returns here, so overLimit, countFailedSignIn and withoutOpenCORS do
        // not see it.
        if (admission.refusal) {
            log(PylonLogEntry::Level::warning, "HTTP",
                "403 Forbidden " + request.method + " " + request.path + "：" + *admission.refusal);
            return errorResponse(403, *admission.refusal);
        }
        if (auto refused = overLimit(request)) return std::move(*refused);
        HTTPResponseKind answer = dispatch(request, admission.caller);
        // Has to read the answer before the next line moves it away.
        countFailedSignIn(request, answer);
        return withoutOpenCORS(std::move(answer), admission.caller);
    } catch (const std::exception& error) {
        // The exception's text goes to the log only; the caller gets a fixed message.
        log(PylonLogEntry::Level::error, "HTTP", "请求处理失败：" + std::string(error.what()));
        return errorResponse(500, "Internal error");
    }
}

HTTPResponseKind ZervaRouter::handlePreviewListener(const HTTPRequestData& request) {
    using namespace RequestAdmission;
    // A rebinding name reaches this listener as well as the gateway's; and a page of another origin may
    // not act through the preview's cookie.
    std::optional<std::string> refusal;
    // A missing Host header is parsed as an empty string, and a parse that yields nothing is
    // refused below.
    std::optional<HostAndPort> host = parseHostHeader(request.header("host").value_or(""));
    // Refused only when both tests fail. publishedHosts() is evaluated only after the test against
    // the local name alone has failed.
    if (!host ||
        (!answersToHost(*host, localHostName_) && !answersToHost(*host, localHostName_, publishedHosts())))
        refusal = "Forbidden: the gateway does not answer to this Host";
    else if (changesState(request.method) && !comesFromOwnOriginOrNone(request))
        refusal = "Forbidden: a request from another origin";
    if (refusal) {
        log(PylonLogEntry::Level::warning, "HTTP",
            "403 Forbidden 预览 " + request.method + " " + request.path + "：" + *refusal);
        HTTPResponseKind answer = errorResponse(403, *refusal);
        // Without this header a browser does not let a script of another origin read the refusal.
        answer.eraseHeader("Access-Control-Allow-Origin");
        return answer;
    }
    auto defer = [this](DeferredWorkRunner::Work work) { return blockingWork_->run(std::move(work)); };
    // The PreviewRoutes object is a temporary that ends with this statement, so work handed to
    // defer must not keep a reference to it.
    return PreviewRoutes(configStore_, defer, *previewCredentials_, previewListenerPort_.load())
        .handlePreviewListener(request);
}

// Tests the raw request.path, while dispatch compares the resolved route.path. A path that only
// becomes "/health" by resolving gets false here, yet dispatch still answers it.
bool ZervaRouter::answersAtOnce(const HTTPRequestData& request) {
    // /health reads the shared configuration snapshot and the cached status providers only.
    return request.method == "GET" && request.path == "/health";
}

HTTPResponseKind ZervaRouter::dispatch(const HTTPRequestData& request, const CallerIdentity& caller) {
    // Routes given route or path see the resolved path; those given only the request see what the
    // client sent.
    const RouteTarget route = resolveTarget(request);
    const std::string& path = route.path;
    const std::string& method = request.method;

    if (method == "GET" && path == "/health") return handleHealth(caller);
    // The account routes read the request's own path, so they cannot be reached under "/a/<agent>".
    if (auto answer = accountSyncStore_->handleHTTP(request)) {
        if (auto kept = accountSyncStore_->takeKeptAsideText())
            log(PylonLogEntry::Level::warning, "Storage", *kept);
        return std::move(*answer);
    }
    // Login has to stand above the signed-in check, or a caller without a session could never
    // obtain one. Sign-out stands here so that a dead cookie can still be cleared.
    if (method == "POST" && (path == "/auth/password-login" || path == "/api/auth/login"))
        return handlePasswordLogin(request, caller);
    if (method == "POST" && (path == "/auth/logout" || path == "/api/auth/logout"))
        return handleSignOut(request);
    // Takes any method and receives the caller, because the signed-in check has not run yet.
    if (path == "/api/mcp") return mcpEndpointRoute_->handle(request, caller);

    // A route that needs a signed-in caller belongs below this check. An unknown path gets 401
    // rather than 404 from a caller who is not signed in.
    if (!caller.signedIn()) {
        log(PylonLogEntry::Level::warning, "HTTP", "401 Unauthorized " + method + " " + path);
        return errorResponse(401, "Unauthorized: invalid or missing pairing token");
    }

    // Before any route judges a path.
    if (auto field = PathInput::refusedField(request)) return PathInput::refusal(*field);

    if (method == "POST" && path == "/api/auth/ws-ticket") return handleWSTicket(route, caller);
    if (method == "POST" && path == "/api/p2p/punch") return handleP2PPunch(request);
    // Each family serves distinct exact paths or the listed sub-routes of its prefix, so their relative
    // order only matters where a prefix lets a path pass on (POST "/api/sessions/fork").
    if (auto answer = handleAgentRoutes(route, request)) return std::move(*answer);
    if (auto answer = handleWorkspaceRoutes(route, request)) return std::move(*answer);
    if (auto answer = handlePushRoutes(route, request)) return std::move(*answer);
    if (auto answer = handleInteractionRoutes(route, request)) return std::move(*answer);
    if (auto answer = handleSessionRoutes(route, request)) return std::move(*answer);
    if (auto answer = handleFileRoutes(route, request)) return std::move(*answer);
    if (auto answer = handleLocalAgentsAndWorkspaceGitRoute(path, request, route.agentID, route.targetID))
        return std::move(*answer);
    if (auto answer = mcpAdminRoutes_->handle(path, request)) return std::move(*answer);
    if (auto answer = handleStageP6Route(path, request, route.agentID, route.targetID))
        return std::move(*answer);
    if (auto answer = handleOpenAIRoutes(route, request)) return std::move(*answer);
    return errorResponse(404, "Not found: " + path);
}

namespace {

// What /health tells every caller.
Json publicHealthDocument(const ZervaConfig& config) {
    // What visibleAgents() keeps, counted without copying the profiles.
    auto enabled = std::count_if(config.agents.begin(), config.agents.end(), [&](const AgentProfile& a) {
        // With enableBuiltInAgentAndChatUI off, three enabled agents of which one is pylonNative
        // count as 2.
        return a.enabled && (config.enableBuiltInAgentAndChatUI || a.kind != AgentKind::pylonNative);
    });
    // Built from the configuration alone, which is what lets handleHealth reuse the text while the
    // snapshot stays the same. A field that varies with time or caller would go stale there.
    return {
        {"ok", true},
        {"service", "zerva"},
        {"backend", "zerva"},
        {"version", "1.0.0"},
        {"pylon_id", Uuid::normalized(config.pylonID).value_or(config.pylonID)},
        {"machine_name", config.machineName},
        // The stored setting, not this run's override.
        {"auth_required", !config.allowLANNoAuth},
        {"enabled_agents", enabled},
    };
}

} // namespace

HTTPResponseKind ZervaRouter::handleHealth(const CallerIdentity& caller) {
    // Holding the shared_ptr keeps the config reference below valid even if the store moves on to
    // a newer snapshot.
    const std::shared_ptr<const ZervaConfig> shared = configStore_->snapshot();
    const ZervaConfig& config = *shared;
    if (!caller.signedIn()) {
        // The commonest request there is, answered from the text made for this configuration.
        {
            std::lock_guard lock(healthMutex_);
            // The cache holds its own shared_ptr, so the old snapshot's address cannot be reused
            // by a newer one and equal pointers mean the same snapshot.
            if (publicHealth_.config == shared) return jsonTextResponse(200, publicHealth_.body);
        }
        // Built outside the lock. Two callers may both build it; if an older snapshot is stored
        // last, the next comparison fails and the text is made again.
        HTTPResponseKind answer = jsonResponse(200, publicHealthDocument(config));
        std::lock_guard lock(healthMutex_);
        publicHealth_ = {shared, answer.asBuffered()->body};
        return answer;
    }
    Json document = publicHealthDocument(config);
    document["e2ee_public_key"] = config.e2eePublicKeyBase64();
    // A local copy, so the provider that is tested is also the one that is called.
    Hooks current = hooks();
    if (current.natStatusProvider) {
        // A provider that is unset or returns nothing leaves its keys out of the document instead
        // of setting them to null.
        if (auto status = current.natStatusProvider()) {
            document["endpoints"] = status->allCandidateEndpoints;
            document["nat_traversal"] = status->document;
        }
    }
    if (current.powerStatusProvider) {
        if (auto power = current.powerStatusProvider()) document["power"] = *power;
    }
    return jsonResponse(200, document);
}

HTTPResponseKind ZervaRouter::handlePasswordLogin(const HTTPRequestData& request,
                                                  const CallerIdentity& caller) {
    const Result<Json> read = requestBodyObject(request);
    if (!read) return badRequestBody(read.status());
    const Json& body = *read;
    std::string secret;
    // A string "password" wins even when it is empty: {"password":"","token":"abc"} gives an empty
    // secret. "token" is read only when "password" is missing or not a string.
    if (const Json* password = member(body, "password"); password && password->is_string())
        secret = password->get<std::string>();
    else if (const Json* token = member(body, "token"); token && token->is_string())
        secret = token->get<std::string>();

    const ZervaConfig config = configStore_->current();
    // A lanTrust caller needs no secret. The test for an empty pairingToken matters because the
    // secret is empty when neither member was sent, and two empty strings would compare equal.
    bool accepted = caller.credential == Credential::lanTrust ||
                    (!config.pairingToken.empty() && Crypto::constantTimeEquals(secret, config.pairingToken));
    if (!accepted) {
        log(PylonLogEntry::Level::warning, "Auth", "登录被拒绝（令牌不匹配）");
        return errorResponse(401, "配对令牌无效");
    }
    const std::string cookie = makeSecretValue();
    // Registered before the answer leaves, so the cookie is known by the time the client can send
    // it. The token passed on is the one just checked, from the same local configuration.
    issueSessionCookie(cookie, config.pairingToken);
    log(PylonLogEntry::Level::success, "Auth", "客户端已签发 Cookie 会话");
    return jsonResponse(200, {{"ok", true}, {"machine_name", config.machineName}},
                        {{"Set-Cookie", "zerva_session=" + cookie + "; Path=/; HttpOnly; SameSite=Lax"}});
}

HTTPResponseKind ZervaRouter::handleSignOut(const HTTPRequestData& request) {
    // Answered alike whether or not the cookie was live, so the answer tells nothing about it.
    if (endSessionCookie(request)) log(PylonLogEntry::Level::info, "Auth", "客户端已退出 Cookie 会话");
    // Max-Age=0 makes the browser drop the cookie. Name and Path must stay the same as in
    // handlePasswordLogin, or the browser would keep the old one.
    return jsonResponse(200, {{"ok", true}},
                        {{"Set-Cookie", "zerva_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"}});
}

HTTPResponseKind ZervaRouter::handleWSTicket(const RouteTarget& route, const CallerIdentity& caller) {
    const std::string ticket = makeSecretValue();
    // Recorded before it is sent, together with the resolved route and whether the caller came by
    // token.
    issueWSTicket(ticket, route, caller.byToken());
    return jsonResponse(200, {{"ticket", ticket}});
}

HTTPResponseKind ZervaRouter::handleP2PPunch(const HTTPRequestData& request) {
    const Result<Json> read = requestBodyObject(request);
    if (!read) return badRequestBody(read.status());
    const Json& body = *read;
    std::string clientIP;
    if (const Json* ip = member(body, "client_ip"); ip && ip->is_string())
        clientIP = Text::trim(ip->get<std::string>());
    // Zero stands for missing. The string "51820" gives 51820, while an absent member, the number
    // 9000.5 or a text that does not parse leaves 0 and is refused below.
    int64_t clientPort = 0;
    if (const Json* port = member(body, "client_port")) {
        if (port->is_number_integer())
            clientPort = port->get<int64_t>();
        else if (port->is_string())
            clientPort = parseDecimalInteger(port->get<std::string>()).value_or(0);
    }
    std::string clientNAT = "cone";
    if (const Json* nat = member(body, "client_nat"); nat && nat->is_string())
        clientNAT = nat->get<std::string>();
    std::string sessionToken;
    // A string sent by the client is kept as it is; otherwise a fresh value is made. The success
    // answer returns it, so the client learns a generated one.
    if (const Json* token = member(body, "session_token"); token && token->is_string())
        sessionToken = token->get<std::string>();
    else
        sessionToken = makeSecretValue();

    if (clientIP.empty() || clientPort <= 0) return errorResponse(400, "Missing client_ip or client_port");

    P2PPunchHandler handler = hooks().p2pPunchHandler;
    if (handler) {
        if (auto answer = handler(clientIP, clientPort, clientNAT, sessionToken)) {
            // Anything but an object is replaced by an empty one, so the keys can be set. They are
            // written last and override members of the same name in the endpoint.
            Json document = answer->endpoint.is_object() ? answer->endpoint : Json::object();
            document["ok"] = true;
            document["session_token"] = sessionToken;
            document["p2p_key"] = answer->p2pKey;
            return jsonResponse(200, document);
        }
    }
    // Reached both when no handler is set and when the handler gives no answer.
    return jsonResponse(503, {{"ok", false}, {"error", {{"message", "P2P UDP 打洞服务尚未就绪"}}}});
}

} // namespace zerva
