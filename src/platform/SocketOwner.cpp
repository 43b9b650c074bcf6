/*
 * Finds the uid behind a TCP peer by reading the kernel's socket tables line by line. ofPeer
 * brings the wanted address into the form endpoint gives the table's addresses, so that plain
 * string comparison works, then lets parseLine take each line apart. Text that does not parse
 * gives nullopt at every level, and ofPeer passes over such lines.
 */
#include "platform/SocketOwner.hpp"

#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace zerva::SocketOwner {
namespace {

// Reads a whole text as one hexadecimal number. Empty text, a stray character at the end or a
// value beyond 32 bits gives nullopt.
std::optional<uint32_t> hexWord(std::string_view text) {
    uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// An IPv6 address's text, an IPv4-mapped one as its IPv4 address.
std::string textOf(const in6_addr& v6) {
    char out[INET6_ADDRSTRLEN] = {};
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        in_addr v4{};
        // The last four bytes of a mapped address are the IPv4 address, already in network order.
        std::memcpy(&v4.s_addr, v6.s6_addr + 12, 4);
        inet_ntop(AF_INET, &v4, out, sizeof out);
    } else {
        inet_ntop(AF_INET6, &v6, out, sizeof out);
    }
    return out;
}

// "0100007F:1F90" (the kernel prints each 32-bit word of the address as it lies in memory) to the
// address's text and the port.
std::optional<std::pair<std::string, uint16_t>> endpoint(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view address = text.substr(0, colon);
    std::optional<uint32_t> port = hexWord(text.substr(colon + 1));
    if (!port || *port > 0xFFFF) return std::nullopt;
    if (address.size() == 8) {
        std::optional<uint32_t> word = hexWord(address);
        if (!word) return std::nullopt;
        in_addr v4{};
        v4.s_addr = *word;
        char out[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &v4, out, sizeof out);
        return std::make_pair(std::string(out), static_cast<uint16_t>(*port));
    }
    if (address.size() != 32) return std::nullopt;
    in6_addr v6{};
    // 32 digits are four words of eight, each copied in host order for the same reason as the IPv4
    // word.
    for (size_t i = 0; i < 4; ++i) {
        std::optional<uint32_t> word = hexWord(address.substr(i * 8, 8));
        if (!word) return std::nullopt;
        std::memcpy(v6.s6_addr + i * 4, &*word, 4);
    }
    return std::make_pair(textOf(v6), static_cast<uint16_t>(*port));
}

// The address as the tables print it after endpoint(): IPv4-mapped addresses as IPv4, IPv6 compressed.
std::optional<std::string> normalised(std::string_view text) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string address(text);
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return textOf(v6);
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return address;
    return std::nullopt;
}

} // namespace

std::optional<Entry> parseLine(std::string_view line) {
    std::vector<std::string_view> fields;
    // Stops after the eighth field, since the uid is the last one needed.
    for (size_t at = 0; at < line.size() && fields.size() < 8;) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string_view::npos) break;
        size_t end = line.find_first_of(" \t", at);
        if (end == std::string_view::npos) end = line.size();
        fields.push_back(line.substr(at, end - at));
        at = end;
    }
    // sl, local_address, rem_address, st, tx_queue:rx_queue, tr:tm->when, retrnsmt, uid
    if (fields.size() < 8) return std::nullopt;
    // The header line has enough fields but no colon in "local_address", so endpoint turns it down
    // here.
    auto local = endpoint(fields[1]);
    auto remote = endpoint(fields[2]);
    uid_t uid = 0;
    auto [end, error] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (!local || !remote || error != std::errc() || end != fields[7].data() + fields[7].size())
        return std::nullopt;
    return Entry{std::move(local->first), local->second, remote->second, uid};
}

std::optional<uid_t> ofPeer(std::string_view peerAddress, uint16_t peerPort, uint16_t ourPort) {
    std::optional<std::string> wanted = normalised(peerAddress);
    if (!wanted) return std::nullopt;
    // A socket of the IPv6 family that talks to an IPv4 peer is listed in tcp6 with mapped
    // addresses, so both tables are searched. A table that cannot be opened yields no lines.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        while (std::getline(file, line)) {
            std::optional<Entry> entry = parseLine(line);
            // The entry is seen from the peer's side: its local port is the peer's, and its remote
            // port is ours.
            if (entry && entry->localPort == peerPort && entry->remotePort == ourPort &&
                entry->localAddress == *wanted)
                return entry->uid;
        }
    }
    return std::nullopt;
}

} // namespace zerva::SocketOwner
