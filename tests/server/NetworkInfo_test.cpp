// Which LAN address the gateway announces: filtering and ranking of interface entries.
#include "core/net/NetworkInfo.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

namespace zerva {
namespace {

using NetworkInfo::InterfaceEntry;
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

std::vector<std::string> ids(const std::vector<NetworkAddressInfo>& list) {
    std::vector<std::string> out;
    for (const auto& a : list)
        out.push_back(a.id);
    return out;
}

TEST(NetworkInfo, RankedLANAddresses) {
    auto ranked = NetworkInfo::rankLANAddresses({
        {"utun4", "100.101.1.2", kUp},
        {"docker0", "172.17.0.1", kUp},
        {"en1", "192.168.1.5", kUp},
        {"bridge100", "192.168.2.1", kUp},
        {"wlp2s0", "192.168.8.20", kUp},
        {"en0", "10.0.0.4", kUp},
        {"lo", "127.0.0.1", kUp | IFF_LOOPBACK},
        {"eth1", "10.1.1.1", 0},      // down
        {"eth0", "169.254.3.7", kUp}, // link-local
        {"tailscale0", "100.64.0.1", kUp},
    });
    EXPECT_EQ(ids(ranked), (std::vector<std::string>{"en0-10.0.0.4", "en1-192.168.1.5", "wlp2s0-192.168.8.20",
                                                     "utun4-100.101.1.2", "tailscale0-100.64.0.1",
                                                     "docker0-172.17.0.1", "bridge100-192.168.2.1"}));
    EXPECT_TRUE(ranked[3].isTailscale);
    EXPECT_FALSE(ranked[0].isTailscale);
    EXPECT_TRUE(NetworkInfo::rankLANAddresses({{"lo", "127.0.0.1", kUp | IFF_LOOPBACK}}).empty());
}

TEST(NetworkInfo, TailscaleBlock) {
    EXPECT_TRUE(NetworkInfo::isTailscale("utun2", "100.64.0.1"));
    EXPECT_TRUE(NetworkInfo::isTailscale("utun2", "100.127.255.1"));
    EXPECT_FALSE(NetworkInfo::isTailscale("utun2", "100.128.0.1"));
    EXPECT_FALSE(NetworkInfo::isTailscale("utun2", "100.63.0.1"));
    EXPECT_FALSE(NetworkInfo::isTailscale("en0", "100.64.0.1"));
    EXPECT_FALSE(NetworkInfo::isTailscale("utun2", "100.64.1"));
}

TEST(NetworkInfo, PreferredHostIsTheFirstAddressOrLoopback) {
    auto addresses = NetworkInfo::localIPv4Addresses();
    std::string host = NetworkInfo::preferredLANHost();
    if (addresses.empty())
        EXPECT_EQ(host, "127.0.0.1");
    else
        EXPECT_EQ(host, addresses.front().ip);
    for (const auto& a : addresses) {
        EXPECT_NE(a.ip.rfind("127.", 0), 0u) << a.id;
        EXPECT_NE(a.ip.rfind("169.254.", 0), 0u) << a.id;
    }
}

} // namespace
} // namespace zerva
