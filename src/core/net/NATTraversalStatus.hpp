#pragma once
// How the gateway's HTTP port can be reached right now: the method in force and every URL a phone may try.
// A plain value: producers build a new record, readers hold their own copy; every derived member is
// computed afresh on each call and never fails.
#include "core/net/P2PEndpointInfo.hpp"
#include "platform/Dates.hpp"
#include "platform/Json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zerva {

struct NATTraversalStatus {
    struct Mapped {
        std::string method; // "NAT-PMP", "UPnP" or "UPnP/NAT-PMP"
        std::string externalIP;
        int64_t externalPort = 0;
        bool operator==(const Mapped&) const = default;
    };
    struct Tunneled {
        std::string provider;
        std::string publicURL;
        bool operator==(const Tunneled&) const = default;
    };
    struct StunOnly {
        std::string externalIP;
        int64_t externalPort = 0;
        bool operator==(const StunOnly&) const = default;
    };
    struct Unavailable {
        std::string reason;
        bool operator==(const Unavailable&) const = default;
    };
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct Probing {
        bool operator==(const Probing&) const = default;
    };
    using State = std::variant<Mapped, Tunneled, StunOnly, Unavailable, Idle, Probing>;

    static constexpr int64_t kDefaultLocalPort = 18787;

    State state = Idle{};
    int64_t localPort = kDefaultLocalPort;
    std::string lanEndpointURL;
    std::optional<std::string> ipv6EndpointURL;
    std::optional<std::string> mappedEndpointURL;
    std::optional<std::string> tunnelEndpointURL;
    std::optional<std::string> tailscaleEndpointURL;
    std::optional<std::string> customPublicURL;
    std::optional<P2PEndpointInfo> p2pInfo;
    Timestamp updatedAt{};

    bool operator==(const NATTraversalStatus&) const = default;

    // Not started or stopped: nothing beyond the port is known.
    static NATTraversalStatus idle(int64_t localPort, Timestamp now);

    std::optional<std::string> publicEndpointURL() const;
    bool isHolePunched() const;
    std::string methodLabel() const;
    std::string detailText() const;
    // Every distinct URL a client may try, LAN first: trimmed, one trailing "/" dropped, case-blind unique.
    std::vector<std::string> allCandidateEndpoints() const;
    Json jsonDict() const;
};

} // namespace zerva
