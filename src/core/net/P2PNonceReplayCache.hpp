#pragma once
// Remembers the nonce of every tunnel packet accepted in the last ten minutes (at most kCapacity of them,
// oldest forgotten first) with the address it came from. A nonce seen before is let through only from the
// same address and only where a repeat is legitimate: stored bytes the peer resends (a retransmitted chunk
// or close of a stream still known, a punch burst). So a captured open or data packet replayed from another
// address is dropped. Not thread-safe: the tunnel server calls it under its lock.
#include "core/net/P2PEndpointInfo.hpp"

#include <chrono>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zerva {

class P2PNonceReplayCache {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes kLifetime{10};
    static constexpr size_t kCapacity = 262'144;

    // True when the packet may be handled. `repeatAllowed`: whether this packet, if it is a byte-identical
    // repeat, is one the protocol expects (its stream is live, or it is a punch or keepalive).
    bool admit(std::string_view nonce, const PeerAddress& from, bool repeatAllowed, Clock::time_point now);
    size_t size() const { return entries_.size(); }
    void clear();

private:
    void prune(Clock::time_point now);

    struct Entry {
        PeerAddress peer;
        Clock::time_point seenAt;
    };
    std::unordered_map<std::string, Entry> entries_;
    std::deque<std::pair<Clock::time_point, std::string>> order_; // insertion order, for expiry
};

} // namespace zerva
