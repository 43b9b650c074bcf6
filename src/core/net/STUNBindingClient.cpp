/*
 * Asks STUN servers which public address and port they see for this host. trySTUN does the whole
 * exchange itself: it builds one request, sends it to each server in turn through udpExchange and
 * returns the first mapped address from a reply that passes isSTUNBindingSuccess. runSTUNProbe
 * leaves the sending to a callback and compares up to two answers to classify the NAT.
 */
#include "core/net/STUNBindingClient.hpp"

#include "core/net/RouterPortMapping.hpp"
#include "platform/Random.hpp"

#include <algorithm>
#include <cmath>
#include <netdb.h>
#include <sys/socket.h>

namespace zerva {

namespace {

// The fixed magic cookie of STUN. It marks requests and replies, and it is also the mask for
// XOR-MAPPED-ADDRESS.
constexpr uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kXorMappedAddress = 0x0020;

// Goes through uint8_t so that a byte such as 0xA4 compares equal to the cookie's even where char
// is signed.
uint8_t byteAt(std::string_view b, size_t at) {
    return static_cast<uint8_t>(b[at]);
}
uint16_t be16(std::string_view b, size_t at) {
    return static_cast<uint16_t>((byteAt(b, at) << 8) | byteAt(b, at + 1));
}

} // namespace

std::vector<STUNServer> defaultSTUNServers() {
    return {{"stun.miwifi.com", 3478},
            {"stun.chat.bilibili.com", 3478},
            {"stun.hitv.com", 3478},
            {"stun.l.google.com", 19302}};
}

STUNTransactionID randomSTUNTransactionID() {
    const std::string bytes = Random::bytes(12);
    STUNTransactionID id{};
    for (size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<uint8_t>(bytes[i]);
    return id;
}

// A bare 20-byte header: type 0x0001, length 0 as no attributes follow, the cookie, then the
// 12-byte transaction ID.
std::string stunBindingRequest(const STUNTransactionID& id) {
    std::string request{0x00, 0x01, 0x00, 0x00};
    for (uint8_t b : kCookie)
        request += static_cast<char>(b);
    for (uint8_t b : id)
        request += static_cast<char>(b);
    return request;
}

// Type 0x0101 is a binding success. The ID must match as well, so that a late or foreign reply
// isn't taken for the answer to this request.
bool isSTUNBindingSuccess(std::string_view d, const STUNTransactionID& id) {
    if (d.size() < 20 || byteAt(d, 0) != 0x01 || byteAt(d, 1) != 0x01) return false;
    for (size_t i = 0; i < 4; ++i)
        if (byteAt(d, 4 + i) != kCookie[i]) return false;
    for (size_t i = 0; i < id.size(); ++i)
        if (byteAt(d, 8 + i) != id[i]) return false;
    return true;
}

// Walks the attributes after the 20-byte header and returns the first IPv4 address of either type.
// Call it only after isSTUNBindingSuccess, as it doesn't look at the header itself.
std::optional<STUNMappedAddress> parseSTUNMappedAddress(std::string_view d) {
    size_t offset = 20;
    while (offset + 4 <= d.size()) {
        const uint16_t type = be16(d, offset);
        const size_t length = be16(d, offset + 2);
        const size_t value = offset + 4;
        // An attribute that claims more bytes than the datagram has ends the parse, so the reads
        // below stay inside `d`.
        if (value + length > d.size()) return std::nullopt;
        // An IPv4 value takes 8 bytes: one unused, the family (0x01), two of port and four of
        // address. Other families and types are skipped.
        if ((type == kMappedAddress || type == kXorMappedAddress) && length >= 8 &&
            byteAt(d, value + 1) == 0x01) {
            const bool x = type == kXorMappedAddress;
            const uint16_t port = be16(d, value + 2) ^ (x ? 0x2112 : 0);
            std::string ip;
            for (size_t i = 0; i < 4; ++i) {
                if (i) ip += '.';
                ip += std::to_string(byteAt(d, value + 4 + i) ^ (x ? kCookie[i] : 0));
            }
            return STUNMappedAddress{std::move(ip), port};
        }
        // Values are padded to four bytes, but the length field doesn't count the padding: a
        // length of 5 advances by 8.
        offset = value + ((length + 3) & ~size_t{3});
    }
    return std::nullopt;
}

std::optional<std::string> resolveIPv4(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return std::nullopt;
    char text[1025] = {};
    const int rc =
        getnameinfo(result->ai_addr, result->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    // The list is freed before `rc` is tested, so neither outcome leaks it.
    freeaddrinfo(result);
    if (rc != 0) return std::nullopt;
    return std::string(text);
}

// All servers get the same request and ID. The time-out applies to each server separately, so
// several silent ones add up.
std::optional<STUNMappedAddress> trySTUN(const std::vector<STUNServer>& servers,
                                         std::chrono::milliseconds timeout, std::stop_token stop) {
    const STUNTransactionID id = randomSTUNTransactionID();
    const std::string request = stunBindingRequest(id);
    for (const STUNServer& server : servers) {
        if (stop.stop_requested()) return std::nullopt;
        const auto address = resolveIPv4(server.host);
        if (!address) continue;
        const auto reply = udpExchange(*address, server.port, request, timeout, stop);
        if (!reply || !isSTUNBindingSuccess(reply->bytes, id)) continue;
        if (auto mapped = parseSTUNMappedAddress(reply->bytes)) return mapped;
    }
    return std::nullopt;
}

int64_t stunRoundTripMs(std::chrono::steady_clock::duration elapsed) {
    const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    // Never below 1: 0.3 ms rounds to 0 and is raised to 1, while 12.6 ms gives 13.
    return std::max<int64_t>(1, std::llround(ms));
}

// Equal answers mean something only if `ask` sends each request from the same local port, since a
// NAT maps per local port; udpExchange opens a new socket per call. Servers without an answer are
// passed over until two have replied.
std::optional<STUNProbeResult> runSTUNProbe(const std::vector<STUNServer>& servers, const STUNAsk& ask,
                                            std::stop_token stop) {
    std::vector<STUNProbeAnswer> answers;
    for (const STUNServer& server : servers) {
        if (stop.stop_requested() || answers.size() >= 2) break;
        if (auto answer = ask(server)) {
            answer->server = server.host;
            answers.push_back(std::move(*answer));
        }
    }
    // A stop request discards answers already collected.
    if (stop.stop_requested() || answers.empty()) return std::nullopt;
    const bool cone =
        answers.size() == 1 || (answers[0].ip == answers[1].ip && answers[0].port == answers[1].port);
    return STUNProbeResult{answers.front(), cone ? "cone" : "symmetric"};
}

} // namespace zerva
