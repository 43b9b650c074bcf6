// Which LAN address the gateway announces: filtering and ranking of interface entries.
#include "core/net/NetworkInfo.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

namespace zerva {
namespace {

using NetworkInfo::InterfaceEntry;
// Both flags are set on entries meant to count as usable. An entry with flags 0 stands for an
// interface that is down and must be dropped.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

std::vector<std::string> ids(const std::vector<NetworkAddressInfo>& list) {
    std::vector<std::string> out;
    for (const auto& a : list)
        out.push_back(a.id);
    return out;
}

TEST(NetworkInfo, RankedLANAddresses) {
    // The input is deliberately out of order: ten entries go in and seven come out, since lo, eth1
    // and eth0 are dropped. en0 overtakes en1 although it is listed later, while utun4 and
    // tailscale0, like docker0 and bridge100, come out in the order they went in.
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
    // Index 3 is utun4, the first entry after the ordinary LAN interfaces, so this check depends
    // on the order asserted above.
    EXPECT_TRUE(ranked[3].isTailscale);
    EXPECT_FALSE(ranked[0].isTailscale);
    // Ranking adds no loopback fallback of its own; an empty list is the result when nothing
    // qualifies.
    EXPECT_TRUE(NetworkInfo::rankLANAddresses({{"lo", "127.0.0.1", kUp | IFF_LOOPBACK}}).empty());
}

TEST(NetworkInfo, TailscaleBlock) {
    EXPECT_TRUE(NetworkInfo::isTailscale("utun2", "100.64.0.1"));
    EXPECT_TRUE(NetworkInfo::isTailscale("utun2", "100.127.255.1"));
    EXPECT_FALSE(NetworkInfo::isTailscale("utun2", "100.128.0.1"));
    EXPECT_FALSE(NetworkInfo::isTailscale("utun2", "100.63.0.1"));
    EXPECT_FALSE(NetworkInfo::isTailscale("en0", "100.64.0.1"));
    // Three octets are not an IPv4 address, even though the interface name and the leading 100.64
    // would match.
    EXPECT_FALSE(NetworkInfo::isTailscale("utun2", "100.64.1"));
}

TEST(NetworkInfo, PreferredHostIsTheFirstAddressOrLoopback) {
    // This reads the interfaces of the machine running the test, so the expected host is derived
    // from the list instead of being fixed.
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

TEST(NetworkInfo, DefaultRouteInterfaceRanksFirst) {
    const std::vector<InterfaceEntry> entries = {
        {"utun4", "100.101.1.2", kUp}, {"en1", "192.168.1.5", kUp},   {"bridge100", "192.168.2.1", kUp},
        {"en0", "10.0.0.4", kUp},      {"wlan0", "192.168.9.9", kUp},
    };
    EXPECT_EQ(ids(NetworkInfo::rankLANAddresses(entries)),
              (std::vector<std::string>{"en0-10.0.0.4", "en1-192.168.1.5", "wlan0-192.168.9.9",
                                        "utun4-100.101.1.2", "bridge100-192.168.2.1"}));
    // Naming wlan0 as the default route lifts it from third place to first.
    EXPECT_EQ(ids(NetworkInfo::rankLANAddresses(entries, "wlan0"))[0], "wlan0-192.168.9.9");

    // The table has the layout of Linux's /proc/net/route, with addresses and flags in hex. eth9
    // comes before wlan0 and has the lower metric, 50 against 600, so only the flags check can
    // rule it out: 0002 lacks bit 1, 0003 has it.
    const std::string route =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
        "eth9\t00000000\t0101A8C0\t0002\t0\t0\t50\t00000000\t0\t0\t0\n"
        "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n";
    // eth9's default route is not up (flags lack RTF_UP); docker0's is no default route.
    EXPECT_EQ(NetworkInfo::defaultRouteInterface(route), "wlan0");
    EXPECT_EQ(NetworkInfo::defaultRouteInterface(""), "");
    // A header without any route rows gives an empty name, just as empty text does.
    EXPECT_EQ(NetworkInfo::defaultRouteInterface("Iface\tDestination\n"), "");
}

TEST(NetworkInfo, GlobalIPv6Filtering) {
    // IFF_RUNNING is left out here, so the expected addresses show that IFF_UP alone is enough for
    // the IPv6 filter.
    constexpr unsigned kUp6 = IFF_UP;
    // 2000::/3 fixes the top three bits at 001, so the first group runs from 2000 to 3FFF; 4000::1
    // is just past the end. Results keep input order and their original spelling, so 3FFF:0:0::1
    // is not shortened.
    EXPECT_EQ(NetworkInfo::filterGlobalIPv6({
                  {"en0", "2001:db8::5", kUp6},
                  {"en0", "fe80::1%en0", kUp6},
                  {"en1", "2001:db8::5", kUp6},       // the same address once
                  {"en2", "2a00:1450::1%en2", kUp6},  // zone cut
                  {"en3", "fd00::7", kUp6},           // unique-local
                  {"lo", "::1", kUp6 | IFF_LOOPBACK}, // loopback
                  {"en4", "::ffff:1.2.3.4", kUp6},    // begins "::"
                  {"en5", "2001:db8::9", 0},          // down
                  {"en6", "3FFF:0:0::1", kUp6},       // letter case kept
                  {"en7", "4000::1", kUp6},           // outside 2000::/3
              }),
              (std::vector<std::string>{"2001:db8::5", "2a00:1450::1", "3FFF:0:0::1"}));
    // The host's own addresses are unknown, so only properties of each result are checked; a
    // machine without global IPv6 passes with an empty list.
    for (const std::string& address : NetworkInfo::globalIPv6Addresses()) {
        EXPECT_EQ(address.find('%'), std::string::npos) << address;
        EXPECT_NE(address.rfind("fe80", 0), 0u) << address;
    }
}

TEST(NetworkInfo, TailscaleNamesAndCarrierBlock) {
    EXPECT_TRUE(NetworkInfo::isTailscale("tailscale0", "100.100.1.1"));
    EXPECT_TRUE(NetworkInfo::isTailscale("tun0", "100.64.0.1"));
    EXPECT_FALSE(NetworkInfo::isTailscale("eth0", "100.64.0.1"));
    EXPECT_FALSE(NetworkInfo::isTailscale("wlan0", "100.100.0.1"));
}

} // namespace
} // namespace zerva
