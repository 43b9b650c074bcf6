#include "core/net/NetworkInfo.hpp"

#include "platform/Text.hpp"

#include <algorithm>
#include <charconv>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace zerva::NetworkInfo {
namespace {

int rank(const NetworkAddressInfo& address) {
    const std::string& name = address.interfaceName;
    if (name == "en0") return 0;
    if (Text::startsWith(name, "en") || Text::startsWith(name, "eth") || Text::startsWith(name, "wl"))
        return 1;
    if (address.isTailscale) return 2;
    return 3;
}

} // namespace

bool isTailscale(std::string_view interfaceName, std::string_view ip) {
    if (!Text::startsWith(interfaceName, "utun") && !Text::startsWith(interfaceName, "tailscale"))
        return false;
    std::vector<int> numbers;
    for (const std::string& piece : Text::split(ip, '.')) {
        if (piece.empty()) continue;
        int value = 0;
        auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (error == std::errc() && end == piece.data() + piece.size()) numbers.push_back(value);
    }
    return numbers.size() == 4 && numbers[0] == 100 && numbers[1] >= 64 && numbers[1] <= 127;
}

std::vector<NetworkAddressInfo> rankLANAddresses(const std::vector<InterfaceEntry>& entries) {
    std::vector<NetworkAddressInfo> result;
    for (const auto& entry : entries) {
        if ((entry.flags & (IFF_UP | IFF_LOOPBACK)) != IFF_UP) continue;
        if (Text::startsWith(entry.ip, "169.254.")) continue;
        result.emplace_back(entry.interfaceName, entry.ip, isTailscale(entry.interfaceName, entry.ip));
    }
    std::stable_sort(
        result.begin(), result.end(),
        [](const NetworkAddressInfo& a, const NetworkAddressInfo& b) { return rank(a) < rank(b); });
    return result;
}

std::vector<NetworkAddressInfo> localIPv4Addresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::vector<InterfaceEntry> entries;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        char host[1025] = {};
        if (getnameinfo(it->ifa_addr, sizeof(sockaddr_in), host, sizeof(host), nullptr, 0, NI_NUMERICHOST) !=
            0)
            continue;
        entries.push_back(
            {Text::sanitizeUtf8(it->ifa_name ? it->ifa_name : ""), Text::sanitizeUtf8(host), it->ifa_flags});
    }
    freeifaddrs(list);
    return rankLANAddresses(entries);
}

std::string preferredLANHost() {
    auto addresses = localIPv4Addresses();
    return addresses.empty() ? "127.0.0.1" : addresses.front().ip;
}

} // namespace zerva::NetworkInfo
