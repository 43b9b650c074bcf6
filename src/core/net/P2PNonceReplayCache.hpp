#pragma once
// Remembers the nonces of accepted tunnel packets with the address each came from. A nonce seen before is
// let through only from the same address and only where a repeat is legitimate: stored bytes the peer
// resends (a retransmitted chunk or close of a live stream, a punch burst). So a captured packet replayed
// from another address is dropped.
//
// Packets that can open a stream (an `open`, a first `data` chunk) are remembered for as long as the key
// lives (until clear()): such a packet must never open a stream a second time, however late it comes back.
// At most kOpeningCapacity of them; once that many are held no further stream opens (the tunnel needs a new
// key) instead of an old one being forgotten. Every other nonce is remembered for ten minutes (at most
// kCapacity of them, oldest first): their repeats are harmless once their stream is gone.
// Not thread-safe: the tunnel server calls it under its lock.
#include "core/net/P2PEndpointInfo.hpp"

#include <array>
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
    static constexpr size_t kOpeningCapacity = 262'144; // 24 bytes each: 6 MiB at most with the table

    // True when the packet may be handled. `repeatAllowed`: whether this packet, if it is a byte-identical
    // repeat, is one the protocol expects (its stream is live, or it is a punch or keepalive). `opening`:
    // the packet could open a stream, so its nonce is kept for the key's lifetime.
    bool admit(std::string_view nonce, const PeerAddress& from, bool repeatAllowed, bool opening,
               Clock::time_point now);
    size_t size() const { return entries_.size() + openings_.size(); }
    bool openingsFull() const { return openings_.size() >= kOpeningCapacity; }
    void clear();

private:
    void prune(Clock::time_point now);

    using Nonce = std::array<uint8_t, 12>;
    struct NonceHash {
        size_t operator()(const Nonce& nonce) const;
    };
    struct Entry {
        PeerAddress peer;
        Clock::time_point seenAt;
    };
    std::unordered_map<std::string, Entry> entries_;
    std::deque<std::pair<Clock::time_point, std::string>> order_; // insertion order, for expiry
    std::unordered_map<Nonce, uint64_t, NonceHash> openings_;      // nonce to packed IPv4 address and port
};

} // namespace zerva
