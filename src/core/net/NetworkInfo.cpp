/*
 * Finds the machine's own addresses: IPv4 ones ordered by how well they suit as a LAN host, and
 * global IPv6 ones. One group of functions reads the system's interface list and route table;
 * another ranks, filters and parses only what it is passed, so it can be run on fixed input. The
 * public lookups chain the two. No state is kept between calls, and a source that cannot be read
 * leads to an empty result or, for the preferred host, to loopback.
 */
#include "core/net/NetworkInfo.hpp"

#include <filesystem>

#include "platform/Text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>

namespace zerva::NetworkInfo {
namespace {

bool isEthernetOrWiFi(std::string_view name) {
    return Text::startsWith(name, "en") || Text::startsWith(name, "eth") || Text::startsWith(name, "wl");
}

// Lower is better, and the first matching test decides, so the default route's interface wins even
// if it is a Tailscale one. With default "wlan0", wlan0 gets 0, eth0 gets 2, tailscale0 gets 3 and
// docker0 gets 4.
int rank(const NetworkAddressInfo& address, std::string_view defaultInterface) {
    const std::string& name = address.interfaceName;
    if (!defaultInterface.empty() && name == defaultInterface) return 0;
    if (name == "en0") return 1;
    if (isEthernetOrWiFi(name)) return 2;
    if (address.isTailscale) return 3;
    return 4;
}

// One address family of the interface list, rendered numerically; nullopt when the list cannot be read.
std::optional<std::vector<InterfaceEntry>> interfaceEntries(int family) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceEntry> entries;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        // Interfaces without an address have a null ifa_addr, so that test must come first.
        if (!it->ifa_addr || it->ifa_addr->sa_family != family) continue;
        const socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        char host[1025] = {};
        // NI_NUMERICHOST keeps this from asking a name server. An address that cannot be rendered
        // is skipped without failing the list. Link-local IPv6 text can carry a zone such as
        // "%eth0", which filterGlobalIPv6 cuts off.
        if (getnameinfo(it->ifa_addr, size, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) continue;
        entries.push_back(
            {Text::sanitizeUtf8(it->ifa_name ? it->ifa_name : ""), Text::sanitizeUtf8(host), it->ifa_flags});
    }
    freeifaddrs(list);
    return entries;
}

} // namespace

bool isTailscale(std::string_view interfaceName, std::string_view ip) {
    if (Text::startsWith(interfaceName, "tailscale")) return true;
    // Must precede the range test: carriers use the same shared address range, so an Ethernet or
    // Wi-Fi interface may hold such an address without Tailscale.
    if (isEthernetOrWiFi(interfaceName)) return false;
    std::vector<int> numbers;
    for (const std::string& piece : Text::split(ip, '.')) {
        if (piece.empty()) continue;
        int value = 0;
        auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (error == std::errc() && end == piece.data() + piece.size()) numbers.push_back(value);
    }
    // The range is 100.64 to 100.127: a second number of 100 matches, 128 does not. Pieces that
    // are not whole numbers were left out above, so IPv6 text fails the count of four.
    return numbers.size() == 4 && numbers[0] == 100 && numbers[1] >= 64 && numbers[1] <= 127;
}

std::vector<NetworkAddressInfo> rankLANAddresses(const std::vector<InterfaceEntry>& entries,
                                                 std::string_view defaultInterface) {
    std::vector<NetworkAddressInfo> result;
    for (const auto& entry : entries) {
        // One comparison tests both flags: the interface must be up and not loopback. An up
        // loopback has both bits set and so differs from IFF_UP.
        if ((entry.flags & (IFF_UP | IFF_LOOPBACK)) != IFF_UP) continue;
        // Self-assigned link-local addresses, typical when no DHCP server answered, are not routed
        // beyond the link.
        if (Text::startsWith(entry.ip, "169.254.")) continue;
        result.emplace_back(entry.interfaceName, entry.ip, isTailscale(entry.interfaceName, entry.ip));
    }
    // A stable sort keeps the system's order among equal ranks, so the same input gives the same
    // first address, which preferredLANHost picks.
    std::stable_sort(result.begin(), result.end(),
                     [&](const NetworkAddressInfo& a, const NetworkAddressInfo& b) {
                         return rank(a, defaultInterface) < rank(b, defaultInterface);
                     });
    return result;
}

// Keeps addresses in the global unicast range, judged by the first group alone. "2001:db8::1"
// gives 0x2001 and stays; "fd00::1" gives 0xfd00 and is dropped, as are link-local addresses.
std::vector<std::string> filterGlobalIPv6(const std::vector<InterfaceEntry>& entries) {
    std::vector<std::string> result;
    for (const auto& entry : entries) {
        if ((entry.flags & (IFF_UP | IFF_LOOPBACK)) != IFF_UP) continue;
        std::string address = entry.ip;
        if (size_t zone = address.find('%'); zone != std::string::npos && zone > 0) address.resize(zone);
        const std::string first = Text::lowercase(address.substr(0, address.find(':')));
        // "::1" has an empty first group, and text without a colon is no IPv6 address; both are
        // skipped before parsing.
        if (first.empty() || first.size() > 4 || address.find(':') == std::string::npos) continue;
        unsigned value = 0;
        auto [end, error] = std::from_chars(first.data(), first.data() + first.size(), value, 16);
        if (error != std::errc() || end != first.data() + first.size()) continue;
        if (value < 0x2000 || value > 0x3FFF) continue;
        // Removes duplicates while keeping the order of first appearance. The zone is already
        // gone, so addresses that differ only in it count as one.
        if (std::find(result.begin(), result.end(), address) == result.end()) result.push_back(address);
    }
    return result;
}

// An empty path means the live kernel table; another path reads that file instead. A file that
// cannot be opened gives empty text, in which defaultRouteInterface finds no route.
std::string readRouteTable(const std::string& path) {
    std::string file = path;
    if (file.empty()) {
        std::error_code missing;
        // "/proc/net" follows the process's main thread, while "thread-self" shows the calling
        // thread's network namespace. The error_code overload keeps a failed check from throwing.
        file = std::filesystem::exists("/proc/thread-self/net/route", missing) ? "/proc/thread-self/net/route"
                                                                              : "/proc/net/route";
    }
    std::FILE* stream = std::fopen(file.c_str(), "re");
    if (!stream) return {};
    std::string text;
    char buffer[4096];
    size_t n;
    // Read in chunks until the end, because proc files report no useful size. Growth stops once
    // the text has reached 1 MiB.
    while ((n = std::fread(buffer, 1, sizeof(buffer), stream)) > 0 && text.size() < (1u << 20))
        text.append(buffer, n);
    std::fclose(stream);
    return text;
}

// A default route has both destination and mask zero. The mask matters: a VPN's half-range route
// also has destination 00000000, but with mask 00000080, and must not match. The first usable line
// wins; metrics are not compared.
std::string defaultRouteInterface(std::string_view procNetRoute) {
    bool header = true;
    for (const std::string& line : Text::split(procNetRoute, '\n')) {
        if (header) {
            header = false;
            continue;
        }
        std::vector<std::string> fields;
        for (const std::string& field : Text::split(line, '\t'))
            if (std::string trimmed = Text::trim(field); !trimmed.empty()) fields.push_back(trimmed);
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
        if (fields.size() < 8 || fields[1] != "00000000" || fields[7] != "00000000") continue;
        // Flags are hexadecimal and bit 0x1 means the route is up: "0003", up with a gateway,
        // passes.
        unsigned flags = 0;
        auto [end, error] = std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), flags, 16);
        if (error == std::errc() && (flags & 0x1)) return fields[0];
    }
    return {};
}

std::vector<NetworkAddressInfo> localIPv4Addresses() {
    std::optional<std::vector<InterfaceEntry>> entries = interfaceEntries(AF_INET);
    if (!entries) return {};
    // The route table is read on each call, so the ranking follows a switch of the default route.
    return rankLANAddresses(*entries, defaultRouteInterface(readRouteTable()));
}

std::vector<std::string> globalIPv6Addresses() {
    std::optional<std::vector<InterfaceEntry>> entries = interfaceEntries(AF_INET6);
    if (!entries) return {};
    return filterGlobalIPv6(*entries);
}

// Takes the best-ranked address; loopback stands in when there is none, so the result is not empty
// for lack of a network.
std::string preferredLANHost() {
    auto addresses = localIPv4Addresses();
    return addresses.empty() ? "127.0.0.1" : addresses.front().ip;
}

} // namespace zerva::NetworkInfo
