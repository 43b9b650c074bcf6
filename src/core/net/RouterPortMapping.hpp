#pragma once
// Asking the home router to forward the gateway's TCP port: NAT-PMP towards the default gateway, then UPnP
// IGD (SSDP discovery, device description, SOAP). Stateless functions: every exchange opens and closes its
// own socket, nothing is logged (the caller reports the outcome), every failure is a quiet "nothing".
// Thread rule: they block the calling thread up to their time-outs and return early once `stop` is asked;
// overlapping calls share nothing.
#include "platform/HttpClient.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace zerva {

struct PortMapping {
    std::string externalIP;
    int64_t externalPort = 0;
    bool operator==(const PortMapping&) const = default;
};

// The router endpoints the functions talk to; tests point them at loopback fakes.
struct RouterEndpoints {
    // Answers the default gateway's IPv4 address; defaults to reading the route table.
    std::function<std::optional<std::string>()> gateway;
    uint16_t natPMPPort = 5351;
    std::chrono::milliseconds natPMPTimeout{900};
    std::string ssdpHost = "239.255.255.250";
    uint16_t ssdpPort = 1900;
    std::chrono::milliseconds ssdpTimeout{1100};
    std::chrono::milliseconds descriptionTimeout{std::chrono::seconds(3)};
    std::chrono::milliseconds soapTimeout{std::chrono::seconds(60)};

    static RouterEndpoints system();
};

// The gateway of the first default route (destination 00000000, RTF_GATEWAY set, non-zero gateway) in the
// text of /proc/net/route, whose addresses are little-endian hexadecimal.
std::optional<std::string> parseDefaultGatewayIPv4(std::string_view procNetRoute);
// `routeFile` empty: this thread's route table (NetworkInfo::readRouteTable).
std::optional<std::string> defaultGatewayIPv4(const std::string& routeFile = {});

struct UdpReply {
    std::string bytes;
    std::string senderIP;
};

// Sends `payload` once from an ephemeral port and answers the first datagram (at most 2048 bytes) from
// `host`; any sender is accepted when `host` is multicast. Nothing on a bad address, a short send, the
// time-out (counted from the send) or `stop`.
std::optional<UdpReply> udpExchange(const std::string& host, uint16_t port, std::string_view payload,
                                    std::chrono::milliseconds timeout, std::stop_token stop = {});

// False for anything but a dotted quad outside 0/8, 10/8, 127/8, 100.64/10, 169.254/16, 172.16/12,
// 192.168/16 and 224.0.0.0 upwards.
bool isPublicIPv4(std::string_view address);

std::string natPMPMappingRequest(int64_t localPort);
// Asks for a TCP mapping of `localPort` for 3600 s, only once the router reports a public external address.
std::optional<PortMapping> tryNATPMP(int64_t localPort, const RouterEndpoints& endpoints,
                                     std::stop_token stop = {});

std::string ssdpSearchRequest(std::string_view searchTarget);
// The Location header of an SSDP answer; nothing unless its host is `responderIP`.
std::optional<std::string> parseSSDPLocation(std::string_view reply, std::string_view responderIP);
std::optional<std::string> discoverUPnPLocation(const RouterEndpoints& endpoints, std::stop_token stop = {});

// The trimmed text of the first <tag>…</tag>, both tags matched ignoring case; attributes do not match.
std::optional<std::string> extractXMLTag(std::string_view tag, std::string_view xml);
// (service type, control URL): WANIPConnection:2 before :1 before WANPPPConnection:1, whatever the order in
// the document.
std::optional<std::pair<std::string, std::string>> parseUPnPControlURL(std::string_view description);
// `reference` resolved against the absolute http URL `base`; nothing when either cannot be parsed.
std::optional<std::string> resolveHttpURL(const std::string& base, const std::string& reference);

std::string addPortMappingEnvelope(std::string_view serviceType, int64_t port, std::string_view localIP);
std::string getExternalIPAddressEnvelope(std::string_view serviceType);

// Maps `localPort` to the same external port for `localIP` and answers the router's external address.
std::optional<PortMapping> tryUPnPIGD(const std::string& localIP, int64_t localPort, HttpClient& http,
                                      const RouterEndpoints& endpoints, std::stop_token stop = {});

} // namespace zerva
