#pragma once
// The UDP tunnel socket's public endpoint as a STUN exchange found it, and the tunnel's peer and stream keys.
#include "platform/Json.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace zerva {

struct P2PEndpointInfo {
    std::string publicIP;
    int64_t publicPort = 0;
    int64_t localPort = 0;
    std::string natType; // "cone" or "symmetric"
    std::string stunServer;
    int64_t stunLatencyMs = 0;

    bool operator==(const P2PEndpointInfo&) const = default;
    // Exactly "mac_ip", "mac_port", "local_port", "mac_nat", "stun_server", "stun_rtt_ms".
    Json jsonDict() const;
};

struct PeerAddress {
    std::string ip; // dotted IPv4
    uint16_t port = 0;
    bool operator==(const PeerAddress&) const = default;
    std::string text() const { return ip + ":" + std::to_string(port); }
};

// Streams of different peers never share a key, whatever their numbers.
struct StreamKey {
    PeerAddress peer;
    uint32_t streamID = 0;
    bool operator==(const StreamKey&) const = default;
};

struct PeerAddressHash {
    size_t operator()(const PeerAddress& peer) const {
        return std::hash<std::string>()(peer.ip) * 31 + peer.port;
    }
};
struct StreamKeyHash {
    size_t operator()(const StreamKey& key) const { return PeerAddressHash()(key.peer) * 131 + key.streamID; }
};

} // namespace zerva
