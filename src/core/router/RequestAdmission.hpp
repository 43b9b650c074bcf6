#pragma once
// The rules of the gateway's one admission step, which every request and every WebSocket upgrade passes
// before any route: which road it came by, whether its Host is one the gateway answers to, whether its
// Origin may act with an ambient credential (a cookie, LAN trust, or none at all), and whether it is a
// program on this machine. The router decides the caller's credential with these and routes read only
// the result (CallerIdentity).
//
// Pure functions of the request; any thread.
#include "core/router/HTTPRequestData.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

// How a request was authenticated. Only `token` (the pairing token in the "authorization" header or the
// "token" query item, or a ticket taken with it) is immune to a web page: a browser sends the others
// (cookies, LAN trust, nothing) on a page's behalf.
enum class Credential { none, token, sessionCookie, lanTrust };

struct CallerIdentity {
    Credential credential = Credential::none;
    // A program of the gateway's own user on this machine (ZervaRouter::isOwnUsersProgram), decided for
    // /api/mcp only, which may trust it.
    bool loopbackProgram = false;

    bool signedIn() const { return credential != Credential::none; }
    bool byToken() const { return credential == Credential::token; }
};

namespace RequestAdmission {

// The remote hosts the gateway's own bridges give their requests: the server's tunnel listener (UDP
// tunnel streams and the reverse tunnel) and the cloud relay, whose frames are opened only from a
// paired phone's key.
inline constexpr std::string_view kTunnelRemoteHost = "p2p-udp-tunnel";
inline constexpr std::string_view kRelayRemoteHost = "e2ee-relay";

enum class Road { direct, tunnel, relay };
Road roadOf(const HTTPRequestData& request);

// A "Host" header split into its lower-cased host (an IPv6 address without brackets) and its port.
struct HostAndPort {
    std::string host;
    std::optional<uint16_t> port;
};
// None when the text is no host with an optional decimal port.
std::optional<HostAndPort> parseHostHeader(std::string_view text);

// The names no rebinding domain can pose as: an IP literal, "localhost", `localHostName` or its first label
// followed by ".local" (ignoring case); `publishedHosts` (lower case) are the names the gateway itself hands
// out (its tunnel's or a custom public address).
bool answersToHost(const HostAndPort& host, std::string_view localHostName,
                   const std::vector<std::string>& publishedHosts = {});

// Every method but GET, HEAD and OPTIONS.
bool changesState(std::string_view method);

// The request has no "Origin" header (or a blank one), or one equal to the gateway's own origin as this
// request reached it: "http", the Host's name and port (80 when none). "null" is an origin like any other,
// never the gateway's.
bool comesFromOwnOriginOrNone(const HTTPRequestData& request);

// No proxy header ("x-forwarded-for", "forwarded", "x-real-ip", "cf-connecting-ip") with a value.
bool hasNoProxyHeader(const HTTPRequestData& request);
// The remote host is 127.0.0.1, ::1 or ::ffff:127.0.0.1 and no proxy header says it forwards another.
bool isLoopbackPeer(const HTTPRequestData& request);
// A loopback peer with no non-empty "Origin" (a browser page always sends one on such requests) and a
// "Host" naming loopback ("localhost", 127.0.0.0/8 or ::1, with or without a port), so a page on a
// rebinding domain cannot pass for it either.
bool isLoopbackProgram(const HTTPRequestData& request);

} // namespace RequestAdmission
} // namespace zerva
