/*
 * Checks how a NATTraversalStatus is turned into its label, detail text, candidate URLs and JSON.
 * Most tests start from a probing status with just a LAN URL, add a state or some fields, and
 * compare the results with literal values. Two sources compete for the texts: the state, and the
 * optional endpoint fields, which win when they are set. The JSON leaves out the keys of endpoints
 * that are not set, while `lan_endpoint` and `endpoints` are there even when empty.
 */
#include "core/net/NATTraversalStatus.hpp"

#include <gtest/gtest.h>

using namespace zerva;

namespace {

// Only the NAT type varies, because it decides whether the P2P endpoint counts as a punched hole.
P2PEndpointInfo p2p(const std::string& natType) {
    return {"198.51.100.4", 40000, 18788, natType, "stun.example.net", 23};
}

NATTraversalStatus probingWithLAN() {
    NATTraversalStatus s;
    s.state = NATTraversalStatus::Probing{};
    s.lanEndpointURL = "http://192.168.1.5:18787";
    return s;
}

} // namespace

TEST(NATTraversalStatus, IdleJSON) {
    // The time is arbitrary here, since the JSON does not contain it.
    const auto s = NATTraversalStatus::idle(NATTraversalStatus::kDefaultLocalPort, Timestamp{});
    EXPECT_EQ(s.localPort, 18787);
    EXPECT_EQ(s.jsonDict(), (Json{{"method", "未启动"},
                                  {"detail", "启动网关后将自动开启国内 P2P UDP 打洞与直连通道"},
                                  {"hole_punched", false},
                                  {"lan_endpoint", ""},
                                  {"endpoints", Json::array()}}));
}

TEST(NATTraversalStatus, ProbingWithOnlyLAN) {
    EXPECT_EQ(probingWithLAN().jsonDict(), (Json{{"method", "国内打洞探测中…"},
                                                 {"detail", "正在通过国内 STUN（小米/B站）建立直连打洞通道…"},
                                                 {"hole_punched", false},
                                                 {"lan_endpoint", "http://192.168.1.5:18787"},
                                                 {"endpoints", {"http://192.168.1.5:18787"}}}));
}

// With everything set, the order of preference shows. The label names P2P and IPv6 only, and the
// public endpoint is the IPv6 URL, ahead of the mapping and the tunnel. The detail text says UPnP
// although the state's method is NAT-PMP. The custom URL keeps its final slash under its own key
// but loses it in the candidate list.
TEST(NATTraversalStatus, EveryPathPresent) {
    auto s = probingWithLAN();
    s.state = NATTraversalStatus::Mapped{"NAT-PMP", "203.0.113.7", 18787};
    s.ipv6EndpointURL = "http://[2001:db8::5]:18787";
    s.mappedEndpointURL = "http://203.0.113.7:18787";
    s.tunnelEndpointURL = "https://quiet-river.example.com";
    s.tailscaleEndpointURL = "http://100.100.1.2:18787";
    s.customPublicURL = "https://me.example.org/";
    s.p2pInfo = p2p("cone");
    EXPECT_EQ(
        s.jsonDict(),
        (Json{{"method", "国内 P2P 打洞 + IPv6 直连"},
              {"detail",
               "P2P UDP: 198.51.100.4:40000（锥型NAT·直连 · 23ms）  ·  IPv6: http://[2001:db8::5]:18787"
               "  ·  UPnP: http://203.0.113.7:18787  ·  备用隧道: https://quiet-river.example.com"},
              {"hole_punched", true},
              {"lan_endpoint", "http://192.168.1.5:18787"},
              {"endpoints",
               {"http://192.168.1.5:18787", "http://[2001:db8::5]:18787", "http://203.0.113.7:18787",
                "http://100.100.1.2:18787", "https://quiet-river.example.com", "https://me.example.org"}},
              {"ipv6_endpoint", "http://[2001:db8::5]:18787"},
              {"mapped_endpoint", "http://203.0.113.7:18787"},
              {"tunnel_endpoint", "https://quiet-river.example.com"},
              {"public_endpoint", "http://[2001:db8::5]:18787"},
              {"tailscale_endpoint", "http://100.100.1.2:18787"},
              {"custom_endpoint", "https://me.example.org/"},
              {"p2p",
               {{"mac_ip", "198.51.100.4"},
                {"mac_port", 40000},
                {"local_port", 18788},
                {"mac_nat", "cone"},
                {"stun_server", "stun.example.net"},
                {"stun_rtt_ms", 23}}}}));
}

// No endpoint field but the LAN URL is set in these cases, so label and detail come from the state
// alone.
TEST(NATTraversalStatus, LabelsAndDetailsByState) {
    using S = NATTraversalStatus;
    struct Case {
        S::State state;
        std::string label, detail;
        bool punched;
        std::optional<std::string> publicURL;
    };
    const Case cases[] = {
        {S::Mapped{"UPnP", "203.0.113.7", 18787}, "UPnP 已穿透", "UPnP 映射成功：http://203.0.113.7:18787",
         true, "http://203.0.113.7:18787"},
        {S::Tunneled{"Cloudflare 穿透", "https://a.example.com"}, "Cloudflare 穿透 已穿透",
         "Cloudflare 穿透（免账号 TLS）：https://a.example.com", true, "https://a.example.com"},
        {S::StunOnly{"203.0.113.7", 50000}, "STUN 公网已发现", "STUN 探测到公网出口 203.0.113.7:50000", false,
         std::nullopt},
        {S::Unavailable{"没有网络"}, "仅局域网", "没有网络", false, std::nullopt},
    };
    for (const Case& c : cases) {
        auto s = probingWithLAN();
        s.state = c.state;
        SCOPED_TRACE(c.label);
        EXPECT_EQ(s.methodLabel(), c.label);
        EXPECT_EQ(s.detailText(), c.detail);
        EXPECT_EQ(s.isHolePunched(), c.punched);
        // The mapped case has no mappedEndpointURL, so its public URL is put together from the
        // state's address and port.
        EXPECT_EQ(s.publicEndpointURL(), c.publicURL);
        EXPECT_EQ(s.jsonDict().contains("public_endpoint"), c.publicURL.has_value());
    }
}

TEST(NATTraversalStatus, FieldLabelsOverrideStateTexts) {
    auto s = probingWithLAN();
    s.p2pInfo = p2p("cone");
    s.tunnelEndpointURL = "https://t.example.com";
    // The state is still Probing; the label comes from the two fields.
    EXPECT_EQ(s.methodLabel(), "国内 P2P 打洞 + TLS 备用");

    auto mapped = probingWithLAN();
    mapped.state = NATTraversalStatus::Mapped{"NAT-PMP", "203.0.113.7", 40001};
    mapped.mappedEndpointURL = "http://203.0.113.7:40001";
    EXPECT_EQ(mapped.methodLabel(), "UPnP 直连");
    EXPECT_EQ(mapped.detailText(), "UPnP: http://203.0.113.7:40001");

    // Present means set, even when empty: the label counts it, the public URL does not.
    auto empty = probingWithLAN();
    empty.ipv6EndpointURL = "";
    EXPECT_EQ(empty.methodLabel(), "IPv6 直连");
    // An empty string is no usable public URL, and without one or a cone P2P endpoint nothing
    // counts as punched.
    EXPECT_FALSE(empty.isHolePunched());
    EXPECT_EQ(empty.jsonDict()["ipv6_endpoint"], "");
    EXPECT_FALSE(empty.jsonDict().contains("public_endpoint"));
}

TEST(NATTraversalStatus, SymmetricP2PAloneIsNotPunched) {
    auto s = probingWithLAN();
    s.state = NATTraversalStatus::StunOnly{"198.51.100.4", 40000};
    s.p2pInfo = p2p("symmetric");
    // Finding a public address by STUN does not make the gateway reachable, and a symmetric NAT
    // does not count as a direct path.
    EXPECT_FALSE(s.isHolePunched());
    EXPECT_EQ(s.detailText(), "P2P UDP: 198.51.100.4:40000（对称NAT · 23ms）");
    EXPECT_FALSE(s.jsonDict().contains("public_endpoint"));
    // Nothing but the NAT type changes, and the answer flips.
    s.p2pInfo = p2p("cone");
    EXPECT_TRUE(s.isHolePunched());
}

TEST(NATTraversalStatus, CandidatesTrimmedAndDeduplicated) {
    auto s = probingWithLAN();
    s.ipv6EndpointURL = "  http://Host.example:1// \n";
    s.mappedEndpointURL = "http://host.EXAMPLE:1/";
    s.tailscaleEndpointURL = " \t";
    s.customPublicURL = "HTTP://192.168.1.5:18787";
    EXPECT_EQ(s.allCandidateEndpoints(),
              (std::vector<std::string>{"http://192.168.1.5:18787", "http://Host.example:1/",
                                        "http://host.EXAMPLE:1"}));
    // The stored fields stay as given.
    EXPECT_EQ(s.jsonDict()["mapped_endpoint"], "http://host.EXAMPLE:1/");

    auto twice = probingWithLAN();
    twice.ipv6EndpointURL = "http://a.example:9/";
    // After trimming, the two differ only in case, so the first spelling is kept.
    twice.mappedEndpointURL = "HTTP://A.EXAMPLE:9";
    EXPECT_EQ(twice.allCandidateEndpoints(),
              (std::vector<std::string>{"http://192.168.1.5:18787", "http://a.example:9"}));
}

TEST(NATTraversalStatus, EqualityComparesEveryField) {
    auto a = probingWithLAN();
    auto b = a;
    EXPECT_EQ(a, b);
    // One microsecond is enough to make two statuses unequal, so an expected value for a whole
    // status must carry the right time too.
    b.updatedAt = Timestamp{std::chrono::microseconds(1)};
    EXPECT_NE(a, b);
    b = a;
    b.state = NATTraversalStatus::StunOnly{"1.2.3.4", 1};
    EXPECT_NE(a, b);
}
