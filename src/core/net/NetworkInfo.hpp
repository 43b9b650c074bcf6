#pragma once
// The host's LAN IPv4 addresses, ranked so the address a phone on the same network can reach comes first.
// Stateless; every call reads the interface list afresh; safe on any thread; never throws or blocks on the
// network.
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

struct NetworkAddressInfo {
    NetworkAddressInfo(std::string interfaceName, std::string ip, bool isTailscale)
        : id(interfaceName + "-" + ip), interfaceName(std::move(interfaceName)), ip(std::move(ip)),
          isTailscale(isTailscale) {}

    std::string id;            // interface, "-", ip (eth0-192.168.1.20)
    std::string interfaceName; // as the system names it
    std::string ip;            // dotted quad
    bool isTailscale;
    bool operator==(const NetworkAddressInfo&) const = default;
};

namespace NetworkInfo {

// One IPv4 entry of the interface list, before filtering.
struct InterfaceEntry {
    std::string interfaceName;
    std::string ip;
    unsigned flags = 0; // IFF_* of the interface
};

// Addresses of interfaces that are up and not loopback, link-local (169.254.x.x) left out, ranked: the
// interface of the default route (/proc/net/route); en0; other Ethernet and Wi-Fi names ("en", "eth", "wl");
// Tailscale; everything else (bridges, containers, other tunnels). Equal ranks keep the system's order.
// Empty when the interface list cannot be read.
std::vector<NetworkAddressInfo> localIPv4Addresses();
// The ip of the first entry of localIPv4Addresses(), or "127.0.0.1" when there is none.
std::string preferredLANHost();

// Global unicast IPv6 addresses (2000::/3) of interfaces that are up and not loopback, without a zone
// suffix, each once, in interface order. Empty when the interface list cannot be read.
std::vector<std::string> globalIPv6Addresses();

// The filtering and ranking of localIPv4Addresses() over a given list (system order); `defaultInterface`
// (may be empty) ranks first.
std::vector<NetworkAddressInfo> rankLANAddresses(const std::vector<InterfaceEntry>& entries,
                                                 std::string_view defaultInterface = {});
// The filtering of globalIPv6Addresses() over a given list of IPv6 entries (system order).
std::vector<std::string> filterGlobalIPv6(const std::vector<InterfaceEntry>& entries);
// The kernel's IPv4 route table as text: `path` when given, else the calling thread's namespace's
// (/proc/thread-self/net/route where there is one, else /proc/net/route). Empty when it cannot be read; at
// most 1 MiB.
std::string readRouteTable(const std::string& path = {});
// The interface of the first default route that is up in the text of /proc/net/route; "" when none.
std::string defaultRouteInterface(std::string_view procNetRoute);
// A "tailscale…" interface, or an address of 100.64.0.0/10 on an interface that is not Ethernet or Wi-Fi
// ("en", "eth", "wl"), where that block is the carrier's rather than the tailnet's.
bool isTailscale(std::string_view interfaceName, std::string_view ip);

} // namespace NetworkInfo
} // namespace zerva
