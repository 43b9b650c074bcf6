// Authentication (pairing token, session cookies, one-shot tickets, LAN trust) and the resolution of the
// agent and target a request addresses.
#include "core/router/ZervaRouter.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/Crypto.hpp"
#include "platform/DecimalInteger.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>

namespace zerva {
namespace {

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
    if (auto fromHeader = nonEmptyTrimmed(request.header(header))) return fromHeader;
    return nonEmptyTrimmed(request.query(query));
}

bool isIPAddressLiteral(std::string text) {
    if (auto zone = text.find('%'); zone != std::string::npos) text.erase(zone);
    unsigned char buffer[16];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool isPortText(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

std::string ZervaRouter::makeSecretValue() {
    return Text::replaceAll(Uuid::make(), "-", "");
}

bool ZervaRouter::effectiveAllowLANNoAuth(const ZervaConfig& config) const {
    return allowLANNoAuthOverride().value_or(config.allowLANNoAuth);
}

bool ZervaRouter::hasAmbientLANTrust(const ZervaConfig& config, const HTTPRequestData* request) const {
    return request && effectiveAllowLANNoAuth(config) && isDirectLANPeer(request) &&
           permitsAmbientTrust(*request, localHostName_);
}

bool ZervaRouter::isAuthorized(const HTTPRequestData& request) {
    return isAuthorizedWith(request, *configStore_->snapshot());
}

bool ZervaRouter::isAuthorizedWith(const HTTPRequestData& request, const ZervaConfig& config) {
    if (hasAmbientLANTrust(config, &request)) return true;
    const std::string& token = config.pairingToken;
    if (auto authorization = request.header("authorization")) {
        if (Text::asciiStartsWithIgnoringCase(*authorization, "bearer ")) {
            std::string presented = Text::trim(std::string_view(*authorization).substr(7));
            if (!token.empty() && Crypto::constantTimeEquals(presented, token)) return true;
        }
    }
    if (auto presented = request.query("token")) {
        if (!token.empty() && Crypto::constantTimeEquals(*presented, token)) return true;
    }
    if (auto header = request.header("cookie")) {
        if (auto cookie = extractCookie("zerva_session", *header)) return checkSessionCookie(*cookie);
    }
    return false;
}

bool ZervaRouter::checkSessionCookie(const std::string& value) {
    Timestamp current = now();
    std::lock_guard lock(mutex_);
    auto it = validSessionCookies_.find(value);
    if (it == validSessionCookies_.end()) return false;
    if (it->second > current) return true;
    validSessionCookies_.erase(it);
    return false;
}

void ZervaRouter::issueSessionCookie(const std::string& value) {
    Timestamp current = now();
    std::lock_guard lock(mutex_);
    std::erase_if(validSessionCookies_, [&](const auto& entry) { return entry.second <= current; });
    validSessionCookies_[value] = current + std::chrono::seconds(kSessionCookieLifetimeSeconds);
}

void ZervaRouter::issueWSTicket(const std::string& ticket, const RouteTarget& route) {
    Timestamp current = now();
    std::lock_guard lock(mutex_);
    std::erase_if(wsTickets_, [&](const auto& entry) { return entry.second.expiresAt <= current; });
    wsTickets_[ticket] =
        TicketEntry{current + std::chrono::seconds(kTicketLifetimeSeconds), route.agentID, route.targetID};
}

WSTicketResult ZervaRouter::consumeWSTicket(const std::optional<std::string>& ticket,
                                            const std::vector<std::string>& protocols,
                                            const HTTPRequestData* request) {
    const ZervaConfig config = configStore_->current();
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
        {
            std::lock_guard lock(mutex_);
            if (auto it = wsTickets_.find(candidate); it != wsTickets_.end()) {
                entry = it->second;
                wsTickets_.erase(it);
            }
        }
        if (entry && entry->expiresAt > current) return {true, entry->agentID, entry->targetID};
    }
    return {hasAmbientLANTrust(config, request), std::nullopt, std::nullopt};
}

bool ZervaRouter::isDirectLANPeer(const HTTPRequestData* request) {
    if (!request) return false;
    for (const char* proxyHeader : {"cf-connecting-ip", "x-forwarded-for", "forwarded", "x-real-ip"})
        if (request->header(proxyHeader)) return false;
    if (!request->remoteHost) return false;
    const std::string host = Text::asciiLower(Text::trim(*request->remoteHost));
    if (host.empty() || host == "127.0.0.1" || host == "::1" || host == "localhost") return false;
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

bool ZervaRouter::permitsAmbientTrust(const HTTPRequestData& request, std::string_view localHostName) {
    if (request.header("origin")) return false;
    auto hostHeader = request.header("host");
    if (!hostHeader) return false;
    std::string host = Text::asciiLower(Text::trim(*hostHeader));
    if (host.empty()) return false;

    if (host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string::npos) return false;
        std::string_view rest = std::string_view(host).substr(close + 1);
        if (!rest.empty() && !(rest.front() == ':' && isPortText(rest.substr(1)))) return false;
        return isIPAddressLiteral(host.substr(1, close - 1));
    }
    if (std::count(host.begin(), host.end(), ':') > 1) return isIPAddressLiteral(host);
    if (auto colon = host.find(':'); colon != std::string::npos) {
        if (!isPortText(std::string_view(host).substr(colon + 1))) return false;
        host.erase(colon);
    }
    if (host.empty()) return false;
    if (isIPAddressLiteral(host) || host == "localhost") return true;
    if (host.size() > 6 && Text::endsWith(host, ".local")) return true;
    return !localHostName.empty() && host == Text::asciiLower(localHostName);
}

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

ZervaRouter::RouteTarget ZervaRouter::resolveTarget(const HTTPRequestData& request) {
    std::optional<std::string> agentHint = hint(request, "x-zerva-agent", "agent");
    std::optional<std::string> targetHint = hint(request, "x-zerva-target", "target");
    const std::string& path = request.path;
    if (!Text::startsWith(path, "/a/")) return {path, agentHint, targetHint};

    std::string rest = path.substr(3);
    if (rest.empty()) return {path, agentHint, targetHint};
    auto slash = rest.find('/');
    if (slash == std::string::npos)
        return {"/", agentHint ? agentHint : std::optional<std::string>(rest), targetHint};
    std::string pathAgent = rest.substr(0, slash);
    std::optional<std::string> agent = agentHint;
    if (!agent && !pathAgent.empty()) agent = pathAgent;
    return {rest.substr(slash), agent, targetHint};
}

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

    AgentProfile placeholder("antigravity", AgentKind::antigravity);
    placeholder.enabled = false;
    placeholder.detected = false;
    placeholder.autoApprove = true;
    placeholder.activeRemoteTargetID = "local";
    return placeholder;
}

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
