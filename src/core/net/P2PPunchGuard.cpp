/*
 * Judges a punch target by the top byte of its parsed address and limits the rate with one
 * timestamp per address.
 */
#include "core/net/P2PPunchGuard.hpp"

#include <arpa/inet.h>

namespace zerva {

bool P2PPunchGuard::isPermittedTarget(std::string_view ip) const {
    in_addr address{};
    if (inet_pton(AF_INET, std::string(ip).c_str(), &address) != 1) return false;
    const uint32_t host = ntohl(address.s_addr);
    const uint32_t first = host >> 24;
    if (first == 0 || first >= 224) return false; // this network; multicast, reserved, broadcast
    if (first == 127) return allowLoopback_;
    return true;
}

bool P2PPunchGuard::admit(const std::string& ip, Clock::time_point now) {
    if (!isPermittedTarget(ip)) return false;
    // Expired entries go first, so emplace() fails only for an address admitted less than two
    // seconds ago; that refusal leaves its time unchanged.
    std::erase_if(lastPunch_, [&](const auto& entry) { return now - entry.second >= kInterval; });
    return lastPunch_.emplace(ip, now).second;
}

} // namespace zerva
