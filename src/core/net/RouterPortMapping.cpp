/*
 * Finds a way to open a TCP port on the home router, with two independent routes to a PortMapping.
 * tryNATPMP reads the default gateway from the route table, then exchanges two small binary
 * datagrams with it through udpExchange. tryUPnPIGD finds the router by SSDP over the same
 * udpExchange, fetches its device description over HTTP, picks a control URL and posts two SOAP
 * actions there. In both, each step feeds the next and a failure ends the attempt with nullopt.
 * Both end with an external address that isPublicIPv4 has accepted.
 */
#include "core/net/RouterPortMapping.hpp"

#include "core/net/NetworkInfo.hpp"

#include "platform/CurlURL.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace zerva {

namespace {

// The bit in the route flags that marks a route going through a gateway; parseDefaultGatewayIPv4
// skips routes without it.
constexpr unsigned kRtfGateway = 0x0002;
// The size of the receive buffer in udpExchange; recvfrom cuts a longer UDP datagram off at this
// length.
constexpr size_t kMaxDatagram = 2048;
// How often a blocked receive looks at its stop token.
constexpr std::chrono::milliseconds kStopPollSlice{50};

// The whole text must be hexadecimal digits: from_chars stops at the first other character, so
// "0x10" ends at the x and gives nullopt. Empty text and values over 32 bits fail through ec.
std::optional<uint32_t> parseHex32(std::string_view text) {
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Splits at runs of spaces and tabs, so padded columns give no empty fields. The views point into
// `line`, which must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Reads two bytes with the high one first: 0x1F 0x90 gives 8080. The caller must have checked that
// at + 1 is inside `b`. The casts keep a byte of 0x80 or more from being sign-extended where char
// is signed.
uint16_t be16(std::string_view b, size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}

// Prints four bytes in wire order; the caller guarantees that at + 3 is inside `b`.
std::string dottedQuad(std::string_view b, size_t at) {
    std::string out;
    for (size_t i = 0; i < 4; ++i) {
        if (i) out += '.';
        out += std::to_string(static_cast<uint8_t>(b[at + i]));
    }
    return out;
}

// s_addr is in network order, so it is converted before the shift; the first octet then decides,
// 224 to 239 being multicast.
bool isMulticast(const in_addr& address) {
    const uint8_t first = static_cast<uint8_t>(ntohl(address.s_addr) >> 24);
    return first >= 224 && first <= 239;
}

// Owns one descriptor and closes it on every return path of udpExchange. It can't be copied, since
// two owners would close the same number twice. A negative descriptor from a failed socket() is
// held but never closed.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Case-blind search for ASCII markup.
size_t findIgnoringCase(std::string_view text, std::string_view needle, size_t from = 0) {
    if (needle.empty() || text.size() < needle.size()) return std::string_view::npos;
    // Callers use the position found here to cut the text they passed in, so lowering must not
    // change its length.
    const std::string lowered = Text::asciiLower(text);
    return lowered.find(Text::asciiLower(needle), from);
}

// Gives the response only for a 2xx status. A SOAP fault, which arrives as status 500, therefore
// counts as failure just like a broken connection.
std::optional<HttpResponse> postSOAP(HttpClient& http, const std::string& url, std::string_view serviceType,
                                     std::string_view action, std::string body,
                                     const RouterEndpoints& endpoints, std::stop_token stop) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.body = std::move(body);
    request.totalTimeout = endpoints.soapTimeout;
    // Keeps the connect time-out from exceeding the total when soapTimeout is set shorter than the
    // request's default.
    request.connectTimeout = std::min(request.connectTimeout, endpoints.soapTimeout);
    // SOAPACTION is the service type, '#' and the action, with the quotes as part of the value:
    // "urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping".
    request.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                       {"SOAPACTION", "\"" + std::string(serviceType) + "#" + std::string(action) + "\""}};
    HttpOutcome outcome = http.send(request, stop);
    if (!outcome.ok() || outcome.response.status < 200 || outcome.response.status > 299) return std::nullopt;
    return std::move(outcome.response);
}

} // namespace

// Sets only the gateway lookup; ports, SSDP host and time-outs keep the defaults of the struct.
RouterEndpoints RouterEndpoints::system() {
    RouterEndpoints endpoints;
    endpoints.gateway = [] { return defaultGatewayIPv4(); };
    return endpoints;
}

std::optional<std::string> parseDefaultGatewayIPv4(std::string_view procNetRoute) {
    bool header = true;
    for (const std::string& line : Text::split(procNetRoute, '\n')) {
        if (std::exchange(header, false)) continue; // the column names
        const auto f = fields(line);
        // Field 1 is the destination, 2 the gateway and 3 the flags, so shorter lines are skipped
        // before they are indexed. Destination 00000000 is the default route.
        if (f.size() < 4 || f[1] != "00000000") continue;
        const auto gateway = parseHex32(f[2]);
        const auto flags = parseHex32(f[3]);
        if (!gateway || !flags || !(*flags & kRtfGateway) || *gateway == 0) continue;
        // The kernel prints the address in host order, which is little-endian here.
        const uint32_t g = *gateway;
        // The lowest byte is the first octet: 0101A8C0 gives C0, A8, 01, 01, which is 192.168.1.1.
        return std::to_string(g & 0xff) + "." + std::to_string((g >> 8) & 0xff) + "." +
               std::to_string((g >> 16) & 0xff) + "." + std::to_string(g >> 24);
    }
    return std::nullopt;
}

std::optional<std::string> defaultGatewayIPv4(const std::string& routeFile) {
    return parseDefaultGatewayIPv4(NetworkInfo::readRouteTable(routeFile));
}

std::optional<UdpReply> udpExchange(const std::string& host, uint16_t port, std::string_view payload,
                                    std::chrono::milliseconds timeout, std::stop_token stop) {
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(port);
    // inet_pton takes only dotted literals, so a host name fails here; trySTUN resolves its
    // servers before it calls.
    if (inet_pton(AF_INET, host.c_str(), &destination.sin_addr) != 1) return std::nullopt;
    Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (socket.fd() < 0) return std::nullopt;
    const ssize_t sent = ::sendto(socket.fd(), payload.data(), payload.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    if (sent < 0 || static_cast<size_t>(sent) != payload.size()) return std::nullopt;
    // A multicast request is answered from the responder's own unicast address, which can never
    // equal the destination, so the sender check must be off for it.
    const bool anySender = isMulticast(destination.sin_addr);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[kMaxDatagram];
    while (!stop.stop_requested()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        // Rounded up so that a last fraction of a millisecond waits 1 ms; rounding down would make
        // poll return at once and spin until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        pollfd p{socket.fd(), POLLIN, 0};
        // Waits at most one slice, so a 900 ms time-out is made of up to about 18 polls with a
        // look at `stop` between them.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, kStopPollSlice).count()));
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (ready <= 0) continue;
        sockaddr_in sender{};
        socklen_t senderLength = sizeof sender;
        // MSG_DONTWAIT because poll can report a datagram that the kernel then drops, for instance
        // for a bad checksum; a blocking receive would then ignore both deadline and `stop`.
        // EAGAIN goes back to polling.
        const ssize_t n = ::recvfrom(socket.fd(), buffer, sizeof buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        // A datagram from another host is discarded without ending the wait, and the deadline
        // stays where it was, so stray traffic can't prolong the exchange.
        if (!anySender && sender.sin_addr.s_addr != destination.sin_addr.s_addr) continue;
        if (n == 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        // The sender goes back with the bytes because parseSSDPLocation compares it with the host
        // in the answer.
        inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
        return UdpReply{std::string(buffer, static_cast<size_t>(n)), text};
    }
    return std::nullopt;
}

// An external address that fails this test means the router itself sits behind another NAT, so a
// mapping on it could not be reached from the internet.
bool isPublicIPv4(std::string_view address) {
    std::vector<unsigned> parts;
    for (const std::string& piece : Text::split(address, '.')) {
        if (piece.empty()) continue;
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (ec == std::errc() && end == piece.data() + piece.size() && value <= 255) parts.push_back(value);
    }
    if (parts.size() != 4) return false;
    const unsigned a = parts[0], b = parts[1];
    if (a == 0 || a == 10 || a == 127) return false;
    if (a == 100 && b >= 64 && b <= 127) return false;
    if (a == 169 && b == 254) return false;
    if (a == 172 && b >= 16 && b <= 31) return false;
    if (a == 192 && b == 168) return false;
    // Refuses multicast and the reserved range above it, broadcast included.
    return a < 224;
}

// Builds the 12-byte mapping request: version 0, opcode 2 for TCP, two reserved bytes, internal
// port, suggested external port and a four-byte lifetime. Port 8080 gives 1F 90 twice, and 0x0E10
// is 3600 seconds. Ports outside 0 to 65535 are clamped, so 70000 becomes 65535 instead of
// wrapping to 4464.
std::string natPMPMappingRequest(int64_t localPort) {
    const auto port = static_cast<uint16_t>(std::clamp<int64_t>(localPort, 0, 65535));
    const char hi = static_cast<char>(port >> 8), lo = static_cast<char>(port & 0xff);
    return std::string{0, 2, 0, 0, hi, lo, hi, lo, 0, 0, 0x0E, 0x10};
}

std::optional<PortMapping> tryNATPMP(int64_t localPort, const RouterEndpoints& endpoints,
                                     std::stop_token stop) {
    const auto gateway = endpoints.gateway ? endpoints.gateway() : defaultGatewayIPv4();
    if (!gateway) return std::nullopt;
    // The address request is just version 0 and opcode 0. The string is built by count because a
    // literal of zero bytes would be taken as empty.
    const auto address =
        udpExchange(*gateway, endpoints.natPMPPort, std::string(2, '\0'), endpoints.natPMPTimeout, stop);
    if (!address) return std::nullopt;
    const std::string& a = address->bytes;
    // A reply carries the request's opcode plus 128 and a result code at offset 2, where 0 is
    // success. The address sits in bytes 8 to 11, hence the minimum of 12. The cast is needed
    // because 128 doesn't fit a signed char.
    if (a.size() < 12 || a[0] != 0 || static_cast<uint8_t>(a[1]) != 128 || be16(a, 2) != 0)
        return std::nullopt;
    std::string externalIP = dottedQuad(a, 8);
    if (!isPublicIPv4(externalIP)) return std::nullopt;
    const auto mapping = udpExchange(*gateway, endpoints.natPMPPort, natPMPMappingRequest(localPort),
                                     endpoints.natPMPTimeout, stop);
    if (!mapping) return std::nullopt;
    const std::string& m = mapping->bytes;
    // Same layout for the mapping reply: 130 is 128 plus opcode 2, the external port is at offset
    // 10 and the lifetime fills bytes 12 to 15.
    if (m.size() < 16 || m[0] != 0 || static_cast<uint8_t>(m[1]) != 130 || be16(m, 2) != 0)
        return std::nullopt;
    // The router may grant another port than the one suggested, so the result carries the port
    // from its reply and not localPort.
    const uint16_t externalPort = be16(m, 10);
    if (externalPort == 0) return std::nullopt;
    return PortMapping{std::move(externalIP), externalPort};
}

std::string ssdpSearchRequest(std::string_view searchTarget) {
    return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: " +
           std::string(searchTarget) + "\r\n\r\n";
}

std::optional<std::string> parseSSDPLocation(std::string_view reply, std::string_view responderIP) {
    if (!Text::isValidUtf8(reply)) return std::nullopt;
    for (std::string_view rest = reply; !rest.empty();) {
        // On a last line without CRLF `end` is npos: substr then takes all that is left, and
        // `rest` becomes empty, which ends the loop.
        const size_t end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        if (!Text::asciiStartsWithIgnoringCase(line, "location:")) continue;
        // Nine is the length of "location:", so the colons inside the URL survive. The first such
        // header decides; an empty or refused one ends the search.
        std::string location = Text::trim(line.substr(9));
        if (location.empty()) return std::nullopt;
        // Another host on the LAN must not steer the SOAP requests somewhere else.
        const auto host = httpURLHost(location);
        if (!host || *host != responderIP) return std::nullopt;
        return location;
    }
    return std::nullopt;
}

// Each target gets its own search and its own time-out, so silence on both costs about 2.2 s with
// the default 1100 ms. Only the first datagram of a search is examined; if its location is
// refused, the next target is tried.
std::optional<std::string> discoverUPnPLocation(const RouterEndpoints& endpoints, std::stop_token stop) {
    for (const char* target : {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                               "urn:schemas-upnp-org:service:WANIPConnection:1"}) {
        if (stop.stop_requested()) return std::nullopt;
        const auto reply = udpExchange(endpoints.ssdpHost, endpoints.ssdpPort, ssdpSearchRequest(target),
                                       endpoints.ssdpTimeout, stop);
        if (!reply) continue;
        if (auto location = parseSSDPLocation(reply->bytes, reply->senderIP)) return location;
    }
    return std::nullopt;
}

// The closing tag is searched only after the opening one. An element with no text gives an empty
// string, not nullopt, so callers that need a value must test for both.
std::optional<std::string> extractXMLTag(std::string_view tag, std::string_view xml) {
    const std::string open = "<" + std::string(tag) + ">";
    const size_t start = findIgnoringCase(xml, open);
    if (start == std::string_view::npos) return std::nullopt;
    const size_t from = start + open.size();
    const size_t end = findIgnoringCase(xml, "</" + std::string(tag) + ">", from);
    if (end == std::string_view::npos) return std::nullopt;
    return Text::trim(xml.substr(from, end - from));
}

std::optional<std::pair<std::string, std::string>> parseUPnPControlURL(std::string_view description) {
    for (const char* type :
         {"urn:schemas-upnp-org:service:WANIPConnection:2", "urn:schemas-upnp-org:service:WANIPConnection:1",
          "urn:schemas-upnp-org:service:WANPPPConnection:1"}) {
        const size_t at = description.find(type);
        if (at == std::string_view::npos) continue;
        // The control URL is sought between the service type and the next </service>. Without that
        // bound, a service lacking a controlURL would be given the one of the service after it.
        const std::string_view after = description.substr(at + std::string_view(type).size());
        const size_t close = findIgnoringCase(after, "</service>");
        if (close == std::string_view::npos) continue;
        auto control = extractXMLTag("controlURL", after.substr(0, close));
        if (control && !control->empty()) return std::pair{std::string(type), std::move(*control)};
    }
    return std::nullopt;
}

std::optional<std::string> resolveHttpURL(const std::string& base, const std::string& reference) {
    if (!isHttpURL(base)) return std::nullopt;
    CurlURL u;
    std::optional<std::string> resolved;
    // Setting a relative URL on a handle that holds one resolves it against that one.
    if (u.set(base) && u.set(reference)) resolved = u.part(CURLUPART_URL);
    if (resolved && !isHttpURL(*resolved)) return std::nullopt;
    return resolved;
}

namespace {

// Opens the envelope for both SOAP bodies; each builder has to close it with </s:Envelope>.
constexpr const char* kEnvelopeStart = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";

} // namespace

// The same port is written as external and internal port, and tryUPnPIGD relies on that when it
// reports localPort as the external one. The empty NewRemoteHost admits any remote address. The
// lease is 3600 seconds, the same as in natPMPMappingRequest.
std::string addPortMappingEnvelope(std::string_view serviceType, int64_t port, std::string_view localIP) {
    const std::string p = std::to_string(port);
    return Text::join(
        {"<?xml version=\"1.0\"?>", kEnvelopeStart, "  <s:Body>",
         "    <u:AddPortMapping xmlns:u=\"" + std::string(serviceType) + "\">",
         "      <NewRemoteHost></NewRemoteHost>", "      <NewExternalPort>" + p + "</NewExternalPort>",
         "      <NewProtocol>TCP</NewProtocol>", "      <NewInternalPort>" + p + "</NewInternalPort>",
         "      <NewInternalClient>" + std::string(localIP) + "</NewInternalClient>",
         "      <NewEnabled>1</NewEnabled>",
         "      <NewPortMappingDescription>Zerva</NewPortMappingDescription>",
         "      <NewLeaseDuration>3600</NewLeaseDuration>", "    </u:AddPortMapping>", "  </s:Body>",
         "</s:Envelope>"},
        "\n");
}

// The action takes no arguments, so its element is empty; the namespace must be the service type
// that parseUPnPControlURL found.
std::string getExternalIPAddressEnvelope(std::string_view serviceType) {
    return Text::join(
        {"<?xml version=\"1.0\"?>", kEnvelopeStart, "  <s:Body>",
         "    <u:GetExternalIPAddress xmlns:u=\"" + std::string(serviceType) + "\"></u:GetExternalIPAddress>",
         "  </s:Body>", "</s:Envelope>"},
        "\n");
}

// Runs its steps one after the other, each with its own time-out. With the defaults these add up
// to about 125 s at worst: two searches of 1.1 s, 3 s for the description and two SOAP calls of 60
// s.
std::optional<PortMapping> tryUPnPIGD(const std::string& localIP, int64_t localPort, HttpClient& http,
                                      const RouterEndpoints& endpoints, std::stop_token stop) {
    const auto location = discoverUPnPLocation(endpoints, stop);
    if (!location || !isHttpURL(*location)) return std::nullopt;
    HttpRequest get;
    get.url = *location;
    get.totalTimeout = endpoints.descriptionTimeout;
    get.connectTimeout = endpoints.descriptionTimeout;
    // Caps the description at 1 MiB, since its size is up to the device that answered.
    get.maxBodyBytes = 1u << 20;
    const HttpOutcome description = http.send(get, stop);
    if (!description.ok() || !Text::isValidUtf8(description.response.body)) return std::nullopt;
    const auto service = parseUPnPControlURL(description.response.body);
    if (!service) return std::nullopt;
    // These names refer into `service`, which therefore has to stay alive until the last SOAP
    // call.
    const auto& [serviceType, control] = *service;
    const auto controlURL = resolveHttpURL(*location, control);
    if (!controlURL) return std::nullopt;
    // The location is on the responder's host (parseSSDPLocation); so must the SOAP requests be, or a
    // device on the LAN could aim them at any host.
    const auto controlHost = httpURLHost(*controlURL);
    if (!controlHost || controlHost != httpURLHost(*location)) return std::nullopt;
    if (!postSOAP(http, *controlURL, serviceType, "AddPortMapping",
                  addPortMappingEnvelope(serviceType, localPort, localIP), endpoints, stop))
        return std::nullopt;
    const auto reply = postSOAP(http, *controlURL, serviceType, "GetExternalIPAddress",
                                getExternalIPAddressEnvelope(serviceType), endpoints, stop);
    if (!reply || !Text::isValidUtf8(reply->body)) return std::nullopt;
    auto externalIP = extractXMLTag("NewExternalIPAddress", reply->body);
    if (!externalIP || !isPublicIPv4(*externalIP)) return std::nullopt;
    // The AddPortMapping reply is used only for its success; the port is the one that was asked
    // for.
    return PortMapping{std::move(*externalIP), localPort};
}

} // namespace zerva
