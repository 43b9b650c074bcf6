/*
 * Keeps two tables with different rules: `openings_` holds its nonces until clear() and refuses
 * new ones when full, while `entries_` ages out through `order_`, which lists the same nonces in
 * order of admission. admit() prunes first, then looks in both tables before recording, so a nonce
 * sits in one of them only.
 */
#include "core/net/P2PNonceReplayCache.hpp"

#include <arpa/inet.h>
#include <cstring>

namespace zerva {

namespace {

uint64_t packed(const PeerAddress& peer) {
    in_addr address{};
    if (inet_pton(AF_INET, peer.ip.c_str(), &address) != 1) return 0;
    return (static_cast<uint64_t>(ntohl(address.s_addr)) << 16) | peer.port;
}

} // namespace

size_t P2PNonceReplayCache::NonceHash::operator()(const Nonce& nonce) const {
    // Nonces are random: their first bytes are as good a hash as any.
    uint64_t head = 0;
    std::memcpy(&head, nonce.data(), sizeof(head));
    return static_cast<size_t>(head);
}

bool P2PNonceReplayCache::admit(std::string_view nonce, const PeerAddress& from, bool repeatAllowed,
                                bool opening, Clock::time_point now) {
    prune(now);
    Nonce key{};
    std::memcpy(key.data(), nonce.data(), std::min(nonce.size(), key.size()));
    if (auto it = openings_.find(key); it != openings_.end())
        return repeatAllowed && it->second == packed(from);
    std::string text(nonce);
    // A repeat leaves the stored time alone, so it does not extend the ten minutes.
    if (auto it = entries_.find(text); it != entries_.end()) return repeatAllowed && it->second.peer == from;
    if (opening) {
        if (openingsFull()) return false;
        openings_.emplace(key, packed(from));
        return true;
    }
    entries_.emplace(text, Entry{from, now});
    order_.emplace_back(now, std::move(text));
    while (order_.size() > kCapacity) {
        entries_.erase(order_.front().second);
        order_.pop_front();
    }
    return true;
}

void P2PNonceReplayCache::prune(Clock::time_point now) {
    // Stopping at the first young entry is enough because times are appended in call order,
    // provided `now` never goes back.
    while (!order_.empty() && now - order_.front().first >= kLifetime) {
        entries_.erase(order_.front().second);
        order_.pop_front();
    }
}

void P2PNonceReplayCache::clear() {
    entries_.clear();
    order_.clear();
    openings_.clear();
}

} // namespace zerva
