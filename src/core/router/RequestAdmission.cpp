/*
 * Judges a request by its remote host and by its Host, Origin and proxy headers, and keeps nothing
 * between calls. parseHostHeader turns a Host text into a lower-cased name and an optional port;
 * the name checks compare that form exactly, so parsing has to come first. The loopback checks
 * build on one another: no proxy header, then a loopback remote address, then no Origin and a
 * loopback Host. A Host that is needed but missing or malformed makes the check fail.
 */
#include "core/router/RequestAdmission.hpp"

#include "platform/DecimalInteger.hpp"
#include "platform/Text.hpp"
#include "platform/URLParts.hpp"

#include <algorithm>
#include <arpa/inet.h>

namespace zerva::RequestAdmission {
namespace {

constexpr uint16_t kHTTPDefaultPort = 80;

// The zone of a scoped IPv6 address is cut off first, because the text forms inet_pton reads have
// none: "fe80::1%en0" is tested as "fe80::1". Sixteen bytes hold the larger of the two results, an
// IPv6 address.
bool isIPAddressLiteral(std::string text) {
    if (auto zone = text.find('%'); zone != std::string::npos) text.erase(zone);
    unsigned char buffer[16];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

std::optional<uint16_t> portOf(std::string_view text) {
    // Digits only, so a sign, a space or an empty port is refused before the number is parsed. The
    // value can then not be negative, and the limit below makes the cast exact: "65535" passes,
    // "65536" gives none.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::optional<int64_t> value = parseDecimalInteger(text);
    if (!value || *value > 65535) return std::nullopt;
    return static_cast<uint16_t>(*value);
}

// Expects the form parseHostHeader yields: lower case, IPv6 without brackets.
bool isLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

} // namespace

Road roadOf(const HTTPRequestData& request) {
    // An absent remote host equals neither name and so counts as direct.
    if (request.remoteHost == kTunnelRemoteHost) return Road::tunnel;
    if (request.remoteHost == kRelayRemoteHost) return Road::relay;
    return Road::direct;
}

std::optional<HostAndPort> parseHostHeader(std::string_view text) {
    std::string host = Text::asciiLower(Text::trim(text));
    if (host.empty()) return std::nullopt;
    HostAndPort parsed;
    // For "[::1]:8080" the bracket closes at index 4, the rest is ":8080" and the host is the
    // three characters "::1". Anything but a colon after the bracket, or a colon without a port,
    // refuses the header.
    if (host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string::npos) return std::nullopt;
        std::string_view rest = std::string_view(host).substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            parsed.port = portOf(rest.substr(1));
            if (!parsed.port) return std::nullopt;
        }
        parsed.host = host.substr(1, close - 1);
        if (!isIPAddressLiteral(parsed.host)) return std::nullopt;
        return parsed;
    }
    // An IPv6 address without brackets can carry no port.
    if (std::count(host.begin(), host.end(), ':') > 1) {
        if (!isIPAddressLiteral(host)) return std::nullopt;
        parsed.host = std::move(host);
        return parsed;
    }
    // At most one colon is left here: "studio:8080" gives "studio" and 8080, while "studio:" is
    // refused because its port is empty.
    if (auto colon = host.find(':'); colon != std::string::npos) {
        parsed.port = portOf(std::string_view(host).substr(colon + 1));
        if (!parsed.port) return std::nullopt;
        host.erase(colon);
    }
    // A header such as ":8080" has a valid port but no name left.
    if (host.empty()) return std::nullopt;
    parsed.host = std::move(host);
    return parsed;
}

bool answersToHost(const HostAndPort& host, std::string_view localHostName,
                   const std::vector<std::string>& publishedHosts) {
    const std::string& name = host.host;
    if (isIPAddressLiteral(name) || name == "localhost") return true;
    if (!localHostName.empty()) {
        // With "Studio.lan" as the local name, "studio.lan" and "studio.local" pass. A name
        // without a dot is kept whole by substr, so "studio" also gives "studio.local".
        const std::string own = Text::asciiLower(localHostName);
        if (name == own) return true;
        // Any LAN host may answer mDNS for any other .local name, so only the machine's own one passes.
        if (name == own.substr(0, own.find('.')) + ".local") return true;
    }
    return std::find(publishedHosts.begin(), publishedHosts.end(), name) != publishedHosts.end();
}

bool changesState(std::string_view method) {
    // Compared as written, so an unknown or lower-case method counts as one that changes state,
    // the stricter side.
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

bool comesFromOwnOriginOrNone(const HTTPRequestData& request) {
    // A blank value names no origin: browsers never send one, and programs that do mean none.
    std::optional<std::string> origin = request.header("origin");
    if (!origin || Text::trim(*origin).empty()) return true;
    std::optional<std::string> hostHeader = request.header("host");
    // With an Origin present there must be a Host to compare it with.
    if (!hostHeader) return false;
    std::optional<HostAndPort> own = parseHostHeader(*hostHeader);
    std::optional<URLParts> parsed = URLParts::parse(Text::trim(*origin));
    if (!own || !parsed || parsed->scheme != "http" || !parsed->user.empty() || !parsed->password.empty())
        return false;
    // An origin is a scheme, a host and a port: nothing after them.
    if ((parsed->path != "/" && !parsed->path.empty()) || !parsed->query.empty() || !parsed->fragment.empty())
        return false;
    const int64_t originPort = parsed->port.value_or(kHTTPDefaultPort);
    return Text::asciiLower(parsed->host) == own->host && originPort == own->port.value_or(kHTTPDefaultPort);
}

bool hasNoProxyHeader(const HTTPRequestData& request) {
    for (const char* proxyHeader : {"x-forwarded-for", "forwarded", "x-real-ip", "cf-connecting-ip"}) {
        // A proxy header that is present but empty counts as absent.
        if (auto value = request.header(proxyHeader); value && !value->empty()) return false;
    }
    return true;
}

bool isLoopbackPeer(const HTTPRequestData& request) {
    // A reverse tunnel reaches us from loopback too; its proxy header gives it away.
    if (!hasNoProxyHeader(request) || !request.remoteHost) return false;
    const std::string host = Text::asciiLower(Text::trim(*request.remoteHost));
    return host == "127.0.0.1" || host == "::1" || host == "::ffff:127.0.0.1";
}

bool isLoopbackProgram(const HTTPRequestData& request) {
    if (!isLoopbackPeer(request)) return false;
    // A non-blank Origin refuses the request even when it names the gateway itself, unlike in
    // comesFromOwnOriginOrNone.
    if (auto origin = request.header("origin"); origin && !Text::trim(*origin).empty()) return false;
    auto hostHeader = request.header("host");
    if (!hostHeader) return false;
    std::optional<HostAndPort> host = parseHostHeader(*hostHeader);
    return host && isLoopbackHost(host->host);
}

} // namespace zerva::RequestAdmission
