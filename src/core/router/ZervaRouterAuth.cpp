// Authentication (pairing token, session cookies, one-shot tickets, LAN trust) and the resolution of the
// agent and target a request addresses.
#include "core/router/PreviewRoutes.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/Crypto.hpp"
#include "platform/DecimalInteger.hpp"
#include "platform/Random.hpp"
#include "platform/SocketOwner.hpp"
#include "platform/Text.hpp"
#include "platform/URLParts.hpp"

#include <algorithm>
#include <chrono>
#include <unistd.h>

namespace zerva {
namespace {

// The WebSocket API of a browser lets a page choose subprotocols but no headers, so a ticket can
// travel as a subprotocol behind this prefix. takeWSTicket cuts the prefix off again.
constexpr std::string_view kTicketProtocolPrefix = "hermes-gateway-ticket.";

// Spaces and tabs only: cookie pieces keep line breaks.
std::string_view trimSpacesAndTabs(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The trimmed text when it is not empty.
std::optional<std::string> nonEmptyTrimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string trimmed = Text::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// The first query item of that name decides: its trimmed value when non-empty, else nothing.
std::optional<std::string> hint(const HTTPRequestData& request, std::string_view header,
                                std::string_view query) {
    // A blank header counts as absent, so the query item still gets its turn.
    if (auto fromHeader = nonEmptyTrimmed(request.header(header))) return fromHeader;
    return nonEmptyTrimmed(request.query(query));
}

// The pairing token in the "authorization" header (after a case-insensitive "bearer ") or the "token"
// query item.
bool presentsPairingToken(const HTTPRequestData& request, const std::string& token) {
    // With no pairing token configured nothing can match; without this test an empty "token" item
    // would equal the empty token.
    if (token.empty()) return false;
    if (auto authorization = request.header("authorization")) {
        if (Text::asciiStartsWithIgnoringCase(*authorization, "bearer ")) {
            // Seven is the length of "bearer ". A wrong token here is not final: the query item is
            // still tried below.
            std::string presented = Text::trim(std::string_view(*authorization).substr(7));
            if (Crypto::constantTimeEquals(presented, token)) return true;
        }
    }
    auto presented = request.query("token");
    return presented && Crypto::constantTimeEquals(*presented, token);
}

bool isRegistration(const HTTPRequestData& request) {
    return request.method == "POST" && request.path == "/v1/auth/register";
}

// The first path is compared as received, the other two after resolveTarget has removed an
// "/a/<agent>" prefix. "/a/x/api/auth/login" therefore counts as a sign-in too.
bool isSignIn(const HTTPRequestData& request, const std::string& routePath) {
    return request.method == "POST" &&
           (request.path == "/v1/auth/login" || routePath == "/auth/password-login" ||
            routePath == "/api/auth/login");
}

} // namespace

std::string ZervaRouter::makeSecretValue() {
    return Text::replaceAll(Uuid::make(), "-", "");
}

// An override, when set, wins in both directions: it can switch LAN trust off although the config
// allows it.
bool ZervaRouter::effectiveAllowLANNoAuth(const ZervaConfig& config) const {
    return allowLANNoAuthOverride().value_or(config.allowLANNoAuth);
}

// Trust without credentials needs the setting, a peer address on the local network, and headers
// that do not point to a foreign page. The null test comes first because permitsAmbientTrust
// dereferences the request.
bool ZervaRouter::hasAmbientLANTrust(const ZervaConfig& config, const HTTPRequestData* request) const {
    return request && effectiveAllowLANNoAuth(config) && isDirectLANPeer(request) &&
           permitsAmbientTrust(*request, localHostName_);
}

bool ZervaRouter::isAuthorized(const HTTPRequestData& request) {
    // The preview listener knows its own cookie alone.
    if (request.previewListener)
        return PreviewRoutes(configStore_, {}, *previewCredentials_, previewListenerPort_.load())
            .admits(request);
    // Passing false for `upgrade` limits the origin check to methods that change state. A request
    // that is not refused may still lack a credential, so both conditions are tested.
    Admission admission = admit(request, *configStore_->snapshot(), false);
    return !admission.refusal && admission.caller.signedIn();
}

// Decides in a fixed order: pairing token, Host, origin, then LAN trust or session cookie. A
// refusal means the request is turned away whatever cookie it carries; no refusal and no
// credential means the caller is merely not signed in. The token comes first because it settles
// the matter without the Host and origin checks.
ZervaRouter::Admission ZervaRouter::admit(const HTTPRequestData& request, const ZervaConfig& config,
                                          bool upgrade) {
    using namespace RequestAdmission;
    Admission admission;
    // Only /api/mcp trusts it, and only it pays for the look-up of the peer's owner.
    admission.caller.loopbackProgram = Text::endsWith(request.path, "/api/mcp") &&
                                       resolveTarget(request).path == "/api/mcp" &&
                                       isOwnUsersProgram(request);
    if (presentsPairingToken(request, config.pairingToken)) {
        admission.caller.credential = Credential::token;
        return admission;
    }
    // Everything else a browser may send on a page's behalf. The relay's frames come only from paired
    // phones and carry no Host of their own.
    if (roadOf(request) != Road::relay) {
        // A browser always sends Host, so a request without one is no page's; LAN trust still needs one.
        if (auto hostHeader = request.header("host")) {
            // The published hosts are tried second, so the NAT status provider is asked only when
            // the local names do not match. A Host that cannot be parsed is refused.
            std::optional<HostAndPort> host = parseHostHeader(*hostHeader);
            if (!host || (!answersToHost(*host, localHostName_) &&
                          !answersToHost(*host, localHostName_, publishedHosts()))) {
                admission.refusal = "Forbidden: the gateway does not answer to this Host";
                return admission;
            }
        }
    }
    // An upgrade arrives as a GET, which would pass as harmless, and browsers let any page open a
    // WebSocket to any host. It is therefore held to the origin check like a state-changing
    // method.
    if ((upgrade || changesState(request.method)) && !comesFromOwnOriginOrNone(request)) {
        admission.refusal = "Forbidden: a request from another origin needs the pairing token";
        return admission;
    }
    // LAN trust is tested first, so a trusted peer is recorded as `lanTrust` even when it also
    // sends a valid cookie.
    if (hasAmbientLANTrust(config, &request)) {
        admission.caller.credential = Credential::lanTrust;
    } else if (auto header = request.header("cookie")) {
        if (auto cookie = extractCookie("zerva_session", *header);
            cookie && checkSessionCookie(*cookie, config.pairingToken))
            admission.caller.credential = Credential::sessionCookie;
    }
    return admission;
}

// The port pair identifies the connection whose owner is looked up, so a request lacking either
// port cannot qualify.
bool ZervaRouter::isOwnUsersProgram(const HTTPRequestData& request) {
    if (!RequestAdmission::isLoopbackProgram(request) || !request.remotePort || !request.localPort)
        return false;
    // Loopback is every local user's: the kernel says whose socket the peer's is.
    std::optional<uid_t> owner =
        SocketOwner::ofPeer(*request.remoteHost, *request.remotePort, *request.localPort);
    // An owner that cannot be determined counts as a stranger.
    return owner && *owner == ::geteuid();
}

// The hosts of the candidate endpoints in the NAT status, in lower case. Endpoints without a
// parsable host are skipped, and without a provider or a status the list is empty.
std::vector<std::string> ZervaRouter::publishedHosts() const {
    std::vector<std::string> hosts;
    NATStatusProvider provider = hooks().natStatusProvider;
    std::optional<NATStatusReport> status = provider ? provider() : std::nullopt;
    if (!status) return hosts;
    for (const std::string& endpoint : status->allCandidateEndpoints)
        if (std::optional<URLParts> url = URLParts::parse(endpoint); url && !url->host.empty())
            hosts.push_back(Text::asciiLower(url->host));
    return hosts;
}

// Runs before the request is handled. A registration uses up an attempt here, whereas a sign-in
// merely asks whether the peer is blocked; countFailedSignIn adds to that count once the answer is
// known. Peers without an address share the entry "".
std::optional<HTTPResponseKind> ZervaRouter::overLimit(const HTTPRequestData& request) {
    const std::string peer = request.remoteHost.value_or("");
    std::optional<std::chrono::seconds> wait;
    if (isRegistration(request))
        wait = registrationLimit_.tryTake(peer);
    else if (isSignIn(request, resolveTarget(request).path))
        // Only failures count, so a flood of wrong guesses from elsewhere never keeps the owner out.
        wait = signInLimit_.refusal(peer);
    if (!wait) return std::nullopt;
    const std::string seconds = std::to_string(wait->count());
    log(PylonLogEntry::Level::warning, "Auth", "尝试过于频繁，已拒绝 " + request.method + " " + request.path);
    return jsonResponse(429, {{"error", {{"message", "尝试过于频繁，请 " + seconds + " 秒后再试"}}}},
                        {{"Retry-After", seconds}});
}

// Must see the answer to each sign-in, since overLimit counts none itself. A 401 is a failure;
// other statuses and unbuffered answers leave the count alone.
void ZervaRouter::countFailedSignIn(const HTTPRequestData& request, const HTTPResponseKind& answer) {
    const HTTPResponseKind::Buffered* buffered = answer.asBuffered();
    if (buffered && buffered->status == 401 && isSignIn(request, resolveTarget(request).path))
        signInLimit_.countFailure(request.remoteHost.value_or(""));
}

// A cookie holds while it is unexpired and the pairing token is still the one it was issued under.
// An entry failing either test is erased on the spot, so going back to an old token does not
// revive it. A cookie whose expiry equals the current time has expired.
bool ZervaRouter::checkSessionCookie(const std::string& value, const std::string& pairingToken) {
    Timestamp current = now();
    std::lock_guard lock(mutex_);
    auto it = validSessionCookies_.find(value);
    if (it == validSessionCookies_.end()) return false;
    if (it->second.expiresAt > current && Crypto::constantTimeEquals(it->second.pairingToken, pairingToken))
        return true;
    validSessionCookies_.erase(it);
    return false;
}

void ZervaRouter::issueSessionCookie(const std::string& value, const std::string& pairingToken) {
    Timestamp current = now();
    std::lock_guard lock(mutex_);
    // Clearing expired entries at each issue keeps cookies that are never presented again from
    // piling up.
    std::erase_if(validSessionCookies_, [&](const auto& entry) { return entry.second.expiresAt <= current; });
    validSessionCookies_[value] =
        CookieEntry{current + std::chrono::seconds(kSessionCookieLifetimeSeconds), pairingToken};
}

// Returns true when the cookie was held here, false when there was none to end.
bool ZervaRouter::endSessionCookie(const HTTPRequestData& request) {
    std::optional<std::string> header = request.header("cookie");
    std::optional<std::string> cookie = header ? extractCookie("zerva_session", *header) : std::nullopt;
    if (!cookie) return false;
    std::lock_guard lock(mutex_);
    return validSessionCookies_.erase(*cookie) > 0;
}

// The ticket keeps the agent and target of the route that asked for it, so the later socket
// request need not repeat them. It also records the current pairing token, which ties it to that
// token, and `byToken`, which later lets the socket skip admission.
void ZervaRouter::issueWSTicket(const std::string& ticket, const RouteTarget& route, bool byToken) {
    Timestamp current = now();
    const std::string token = configStore_->snapshot()->pairingToken;
    std::lock_guard lock(mutex_);
    std::erase_if(wsTickets_, [&](const auto& entry) { return entry.second.expiresAt <= current; });
    wsTickets_[ticket] = TicketEntry{current + std::chrono::seconds(kTicketLifetimeSeconds), route.agentID,
                                     route.targetID, byToken, token};
}

// Brings cookies, tickets and open sockets in line with the current pairing token.
// `credentialsToken_` remembers the last token handled, so calls without a change return at once.
void ZervaRouter::revokeStaleCredentials() {
    const std::string token = configStore_->snapshot()->pairingToken;
    std::vector<std::shared_ptr<WebSocketClientSink>> stale;
    {
        std::lock_guard lock(mutex_);
        if (credentialsToken_ == token) return;
        credentialsToken_ = token;
        std::erase_if(validSessionCookies_,
                      [&](const auto& entry) { return entry.second.pairingToken != token; });
        std::erase_if(wsTickets_, [&](const auto& entry) { return entry.second.pairingToken != token; });
        // Sockets are tracked through weak references; one whose sink is already gone needs no
        // closing.
        for (const auto& [id, state] : sockets_)
            if (state.pairingToken != token)
                if (auto sink = state.sink.lock()) stale.push_back(std::move(sink));
    }
    if (!stale.empty())
        log(PylonLogEntry::Level::warning, "Auth",
            "配对令牌已更换，关闭 " + std::to_string(stale.size()) + " 个旧令牌下的实时通道");
    // The channels are closed after `mutex_` is released, so nothing that closing sets off has to
    // wait for a lock held here.
    for (const auto& sink : stale)
        sink->closeChannel(kClosePolicyViolation);
}

// Without a request the ticket alone decides. With one, a ticket obtained by token is enough,
// while another ticket must also pass the Host and origin checks. Without a ticket, LAN trust is
// the one credential that counts here, unlike in admitWebSocket, which also takes a token or
// cookie.
WSTicketResult ZervaRouter::consumeWSTicket(const std::optional<std::string>& ticket,
                                            const std::vector<std::string>& protocols,
                                            const HTTPRequestData* request) {
    std::optional<TicketEntry> entry = takeWSTicket(ticket, protocols);
    if (!request)
        return {entry.has_value(), entry ? entry->agentID : std::nullopt,
                entry ? entry->targetID : std::nullopt};
    if (entry && entry->byToken) return {true, entry->agentID, entry->targetID};
    const std::shared_ptr<const ZervaConfig> config = configStore_->snapshot();
    Admission admission = admit(*request, *config, true);
    if (admission.refusal) return {false, std::nullopt, std::nullopt};
    if (entry) return {true, entry->agentID, entry->targetID};
    return {admission.caller.credential == Credential::lanTrust, std::nullopt, std::nullopt};
}

// Returns the status for the handshake: 101 to go ahead, 401 without a credential, 403 when
// admission refuses. The ticket is taken before admission runs, so a refused attempt has used it
// up.
WebSocketAdmission ZervaRouter::admitWebSocket(const HTTPRequestData& request,
                                               const std::vector<std::string>& protocols) {
    std::optional<TicketEntry> entry = takeWSTicket(request.query("ticket"), protocols);
    if (entry && entry->byToken) return {101, entry->agentID, entry->targetID};
    const std::shared_ptr<const ZervaConfig> config = configStore_->snapshot();
    Admission admission = admit(request, *config, true);
    if (admission.refusal) {
        log(PylonLogEntry::Level::warning, "HTTP",
            "403 WebSocket " + request.path + "：" + *admission.refusal);
        return {403, std::nullopt, std::nullopt};
    }
    // A valid ticket stands in for a credential once the checks have passed, and it brings the
    // agent and target it was issued for.
    if (entry) return {101, entry->agentID, entry->targetID};
    return {admission.caller.signedIn() ? 101 : 401, std::nullopt, std::nullopt};
}

// The query ticket comes first; when it is missing or blank, the first subprotocol with the prefix
// is used, so "hermes-gateway-ticket.ab12" yields "ab12". Nothing is returned for an unknown,
// expired or outdated ticket.
std::optional<ZervaRouter::TicketEntry> ZervaRouter::takeWSTicket(const std::optional<std::string>& ticket,
                                                                  const std::vector<std::string>& protocols) {
    std::string candidate = ticket ? Text::trim(*ticket) : std::string();
    if (candidate.empty()) {
        for (const std::string& protocol : protocols) {
            std::string trimmed = Text::trim(protocol);
            if (Text::startsWith(trimmed, kTicketProtocolPrefix)) {
                candidate = trimmed.substr(kTicketProtocolPrefix.size());
                break;
            }
        }
    }
    if (!candidate.empty()) {
        std::optional<TicketEntry> entry;
        Timestamp current = now();
        const std::string token = configStore_->snapshot()->pairingToken;
        {
            std::lock_guard lock(mutex_);
            if (auto it = wsTickets_.find(candidate); it != wsTickets_.end()) {
                // Finding and erasing happen under one lock, so two sockets presenting the same
                // ticket cannot both get it. The entry goes even when the test below then rejects
                // it.
                entry = it->second;
                wsTickets_.erase(it);
            }
        }
        if (entry && entry->expiresAt > current && Crypto::constantTimeEquals(entry->pairingToken, token))
            return entry;
    }
    return std::nullopt;
}

bool ZervaRouter::isDirectLANPeer(const HTTPRequestData* request) {
    if (!request) return false;
    // Any of these headers shows that a proxy forwarded the request, and then the peer address
    // belongs to the proxy, not to the client.
    for (const char* proxyHeader : {"cf-connecting-ip", "x-forwarded-for", "forwarded", "x-real-ip"})
        if (request->header(proxyHeader)) return false;
    if (!request->remoteHost) return false;
    const std::string host = Text::asciiLower(Text::trim(*request->remoteHost));
    // Loopback does not count as LAN: a tunnel or proxy on this machine connects from there on
    // behalf of clients elsewhere.
    if (host.empty() || host == "127.0.0.1" || host == "::1" || host == "localhost") return false;
    // IPv6 link-local addresses start with fe80, unique local ones with fc or fd.
    if (Text::startsWith(host, "fe80:") || Text::startsWith(host, "fc") || Text::startsWith(host, "fd"))
        return true;
    std::vector<int64_t> numbers;
    for (const std::string& piece : Text::split(host, '.')) {
        if (piece.empty()) continue;
        if (auto number = parseDecimalInteger(piece)) numbers.push_back(*number);
    }
    if (numbers.size() != 4) return false;
    const int64_t a = numbers[0], b = numbers[1];
    return a == 10 || (a == 100 && b >= 64 && b <= 127) || (a == 169 && b == 254) ||
           (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

// Refuses any request with an Origin, and any whose Host is not one of the local names. A page
// whose own domain resolves to this machine would send that domain as Host and fail. Published
// hosts are not considered, so a name admit accepts can still be denied LAN trust.
bool ZervaRouter::permitsAmbientTrust(const HTTPRequestData& request, std::string_view localHostName) {
    if (request.header("origin")) return false;
    auto hostHeader = request.header("host");
    if (!hostHeader) return false;
    std::optional<RequestAdmission::HostAndPort> host = RequestAdmission::parseHostHeader(*hostHeader);
    return host && RequestAdmission::answersToHost(*host, localHostName);
}

// The first piece with that exact name decides. Splitting at the first '=' keeps later ones in the
// value: "a=1; zerva_session=x=y" gives "x=y". An empty value is returned as "", not as absent.
std::optional<std::string> ZervaRouter::extractCookie(std::string_view name, std::string_view header) {
    for (const std::string& rawPiece : Text::split(header, ';')) {
        std::string_view piece = trimSpacesAndTabs(rawPiece);
        auto equals = piece.find('=');
        if (equals == std::string_view::npos) continue;
        if (trimSpacesAndTabs(piece.substr(0, equals)) == name)
            return std::string(trimSpacesAndTabs(piece.substr(equals + 1)));
    }
    return std::nullopt;
}

// Splits "/a/<agent>/<rest>" into an agent and the path the routes know: "/a/box/v1/chat" becomes
// "/v1/chat" for agent "box". An agent named by header or query wins over the one in the path, but
// the prefix is removed either way. Other paths pass unchanged.
ZervaRouter::RouteTarget ZervaRouter::resolveTarget(const HTTPRequestData& request) {
    std::optional<std::string> agentHint = hint(request, "x-zerva-agent", "agent");
    std::optional<std::string> targetHint = hint(request, "x-zerva-target", "target");
    const std::string& path = request.path;
    if (!Text::startsWith(path, "/a/")) return {path, agentHint, targetHint};

    std::string rest = path.substr(3);
    if (rest.empty()) return {path, agentHint, targetHint};
    auto slash = rest.find('/');
    // With no slash after the agent, as in "/a/box", the request is for that agent's root.
    if (slash == std::string::npos)
        return {"/", agentHint ? agentHint : std::optional<std::string>(rest), targetHint};
    std::string pathAgent = rest.substr(0, slash);
    std::optional<std::string> agent = agentHint;
    // "/a//x" has an empty agent segment, which must not become an agent id; the path is still cut
    // to "/x".
    if (!agent && !pathAgent.empty()) agent = pathAgent;
    return {rest.substr(slash), agent, targetHint};
}

// Does not fail: an unknown id falls back to the enabled default agent, then the first enabled
// one, then the first of all. An agent asked for by id is returned even when disabled, and letter
// case is ignored. Callers cannot tell a fallback from a match unless they compare ids.
AgentProfile ZervaRouter::resolveAgent(const std::optional<std::string>& requestedID) const {
    const ZervaConfig config = configStore_->current();
    const std::vector<AgentProfile>& agents = config.agents;
    if (requestedID && !requestedID->empty()) {
        for (const AgentProfile& agent : agents)
            if (Text::equalsIgnoringCase(agent.id, *requestedID)) return agent;
    }
    for (const AgentProfile& agent : agents)
        if (agent.id == config.defaultAgentID && agent.enabled) return agent;
    for (const AgentProfile& agent : agents)
        if (agent.enabled) return agent;
    if (!agents.empty()) return agents.front();

    // With no agents configured, callers still get a profile, marked disabled and undetected. It
    // is not added to the config.
    AgentProfile placeholder("antigravity", AgentKind::antigravity);
    placeholder.enabled = false;
    placeholder.detected = false;
    placeholder.autoApprove = true;
    placeholder.activeRemoteTargetID = "local";
    return placeholder;
}

// The requested target is set on a copy, so it applies to this request and leaves the stored
// selection alone. A target the agent does not have is ignored, and the stored one stays active.
AgentProfile ZervaRouter::resolveEffectiveAgent(const std::optional<std::string>& requestedID,
                                                const std::optional<std::string>& requestedTargetID) const {
    AgentProfile agent = resolveAgent(requestedID);
    if (auto target = nonEmptyTrimmed(requestedTargetID)) {
        for (const RemoteTargetProfile& candidate : agent.resolvedRemoteTargets()) {
            if (candidate.id == *target) {
                agent.activeRemoteTargetID = *target;
                break;
            }
        }
    }
    return agent;
}

} // namespace zerva
