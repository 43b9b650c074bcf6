#pragma once
// Which user owns the other end of a loopback TCP connection. The kernel lists every TCP socket of the
// network namespace with its owner's uid (/proc/net/tcp and tcp6); the peer's socket is the one whose local
// end is the peer's address and port and whose remote port is ours. Loopback peers share our namespace, so
// their sockets are listed there.
// Thread rule: a pure function of the kernel's tables; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace zerva::SocketOwner {

// The uid of the socket bound to `peerAddress` (dotted IPv4 or IPv6 text; an IPv4-mapped IPv6 address
// counts as its IPv4 one) and `peerPort` that is connected to local port `ourPort`; none when the tables
// hold no such socket (it closed meanwhile, or lives in another namespace).
std::optional<uid_t> ofPeer(std::string_view peerAddress, uint16_t peerPort, uint16_t ourPort);

// One line of /proc/net/tcp or tcp6, for tests: its local address (normalised as above), local port,
// remote port and uid; none for the header or a line that does not parse.
struct Entry {
    std::string localAddress;
    uint16_t localPort = 0;
    uint16_t remotePort = 0;
    uid_t uid = 0;
};
std::optional<Entry> parseLine(std::string_view line);

} // namespace zerva::SocketOwner
