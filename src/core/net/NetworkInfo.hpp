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

// Addresses of interfaces that are up and not loopback, link-local (169.254.x.x) left out, ranked: en0; other
// Ethernet and Wi-Fi names ("en", "eth", "wl"); Tailscale; everything else (bridges, containers, other
// tunnels). Equal ranks keep the system's order. Empty when the interface list cannot be read.
std::vector<NetworkAddressInfo> localIPv4Addresses();
// The ip of the first entry of localIPv4Addresses(), or "127.0.0.1" when there is none.
std::string preferredLANHost();

// The filtering and ranking of localIPv4Addresses() over a given list (system order).
std::vector<NetworkAddressInfo> rankLANAddresses(const std::vector<InterfaceEntry>& entries);
// A tunnel interface ("utun…", "tailscale…") carrying an address of 100.64.0.0/10.
bool isTailscale(std::string_view interfaceName, std::string_view ip);

} // namespace NetworkInfo
} // namespace zerva
