// The owner of a loopback peer's socket, from the kernel's own tables.
#include "platform/SocketOwner.hpp"
#include "support/LoopbackPair.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace zerva;

TEST(SocketOwner, ReadsTheKernelsLines) {
    // The address is a 32-bit word printed in hex, so on a little-endian machine its bytes stand
    // reversed: 0100007F is 127.0.0.1. Ports are plain hex: 1F90 is 8080 and D431 is 54321.
    const auto v4 = SocketOwner::parseLine(
        "   0: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1001        0 12345 1");
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->localAddress, "127.0.0.1");
    EXPECT_EQ(v4->localPort, 8080);
    EXPECT_EQ(v4->remotePort, 54321);
    EXPECT_EQ(v4->uid, 1001u);
    // An IPv6 address is four such words, each reversed on its own: the last one, 01000000, gives
    // the final 1 of ::1.
    const auto v6 = SocketOwner::parseLine("   1: 00000000000000000000000001000000:1F90 "
                                           "0000000000000000FFFF00000100007F:0050 01 00000000:00000000 "
                                           "00:00000000 00000000     0        0 99 1");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->localAddress, "::1");
    EXPECT_EQ(v6->remotePort, 80);
    EXPECT_EQ(v6->uid, 0u);
    // An IPv4 address mapped into IPv6 must come out in its plain IPv4 form.
    const auto mapped = SocketOwner::parseLine("   2: 0000000000000000FFFF00000100007F:0050 "
                                               "00000000000000000000000001000000:1F90 01 0:0 0:0 0 7 0 1 1");
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->localAddress, "127.0.0.1");
    EXPECT_EQ(mapped->uid, 7u);
    // A heading, an empty line, an address without a port and one that is not hex give no result.
    for (const char* line :
         {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid", "",
          "   0: 0100007F 0100007F:D431 01 0:0 0:0 0 1 0", "   0: XY:1 01:2 01 0:0 0:0 0 1 0"})
        EXPECT_FALSE(SocketOwner::parseLine(line)) << line;
}

TEST(SocketOwner, FindsTheOwnerOfALiveLoopbackPeer) {
    for (int family : {AF_INET, AF_INET6}) {
        LoopbackPair pair;
        if (!pair.connect(family)) {
            EXPECT_EQ(family, AF_INET6) << "no IPv4 loopback";
            continue; // a host without IPv6 loopback
        }
        const char* address = family == AF_INET ? "127.0.0.1" : "::1";
        // The peer is looked up from its own side: its port is the local one and the listener's
        // the remote one. This process opened it, so the owner is our effective user.
        EXPECT_EQ(SocketOwner::ofPeer(address, pair.clientPort, pair.listenerPort), ::geteuid()) << address;
        EXPECT_FALSE(
            SocketOwner::ofPeer(address, pair.clientPort, static_cast<uint16_t>(pair.listenerPort + 1)));
        EXPECT_FALSE(SocketOwner::ofPeer("not an address", pair.clientPort, pair.listenerPort));
    }
}
