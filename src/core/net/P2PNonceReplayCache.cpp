#include "core/net/P2PNonceReplayCache.hpp"

namespace zerva {

bool P2PNonceReplayCache::admit(std::string_view nonce, const PeerAddress& from, bool repeatAllowed,
                                Clock::time_point now) {
    prune(now);
    std::string key(nonce);
    if (auto it = entries_.find(key); it != entries_.end()) return repeatAllowed && it->second.peer == from;
    entries_.emplace(key, Entry{from, now});
    order_.emplace_back(now, std::move(key));
    while (order_.size() > kCapacity) {
        entries_.erase(order_.front().second);
        order_.pop_front();
    }
    return true;
}

void P2PNonceReplayCache::prune(Clock::time_point now) {
    while (!order_.empty() && now - order_.front().first >= kLifetime) {
        entries_.erase(order_.front().second);
        order_.pop_front();
    }
}

void P2PNonceReplayCache::clear() {
    entries_.clear();
    order_.clear();
}

} // namespace zerva
