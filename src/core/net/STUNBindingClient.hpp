#pragma once
// STUN Binding (RFC 5389) over IPv4: the 20-byte request, the checks on a success response, the address
// attribute walk, the one-shot test that asks servers in turn, and the probe loop that classifies the NAT
// as cone or symmetric. The probe loop takes its sender as a function so it can run on any socket.
// Thread rule: stateless; the blocking calls return early once `stop` is asked.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

using STUNTransactionID = std::array<uint8_t, 12>;

struct STUNServer {
    std::string host;
    uint16_t port = 3478;
    bool operator==(const STUNServer&) const = default;
};

struct STUNMappedAddress {
    std::string ip;
    int64_t port = 0;
    bool operator==(const STUNMappedAddress&) const = default;
};

// The public servers, in the order they are asked.
std::vector<STUNServer> defaultSTUNServers();

STUNTransactionID randomSTUNTransactionID();
std::string stunBindingRequest(const STUNTransactionID& id);
// At least 20 bytes, type 0x0101, the magic cookie and `id` in bytes 8…19.
bool isSTUNBindingSuccess(std::string_view datagram, const STUNTransactionID& id);
// The first MAPPED-ADDRESS or XOR-MAPPED-ADDRESS with an IPv4 value, from byte 20 on; an attribute running
// past the end stops the walk with nothing.
std::optional<STUNMappedAddress> parseSTUNMappedAddress(std::string_view datagram);

// A numeric IPv4 address for `host`, or nothing at once when it does not resolve.
std::optional<std::string> resolveIPv4(const std::string& host);

// Asks each server in turn with one request and answers the first valid mapped address.
std::optional<STUNMappedAddress> trySTUN(const std::vector<STUNServer>& servers,
                                         std::chrono::milliseconds timeout = std::chrono::milliseconds(1200),
                                         std::stop_token stop = {});

struct STUNProbeAnswer {
    std::string ip;
    int64_t port = 0;
    int64_t rttMs = 0;
    std::string server; // the host that gave it
};

struct STUNProbeResult {
    STUNProbeAnswer first;
    std::string natType; // "cone" or "symmetric"
};

// Round trip in whole milliseconds, never below 1.
int64_t stunRoundTripMs(std::chrono::steady_clock::duration elapsed);

// Asks servers in order through `ask` until two have answered. One answer, or two equal ones, is a cone
// NAT; two that differ in address or port a symmetric one. Nothing when none answered or `stop` was asked.
using STUNAsk = std::function<std::optional<STUNProbeAnswer>(const STUNServer&)>;
std::optional<STUNProbeResult> runSTUNProbe(const std::vector<STUNServer>& servers, const STUNAsk& ask,
                                            std::stop_token stop = {});

} // namespace zerva
