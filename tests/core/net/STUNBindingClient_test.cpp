/*
 * Checks the STUN client that learns the machine's public address and port: the request bytes, the
 * reply check, the attribute parser, the walk through a list of servers and the NAT
 * classification. Small helpers build replies from a header and padded attributes, and loopback
 * responders send them back with the right or a wrong transaction id. The network tests rely on
 * the client asking servers in list order, one after another. The NAT probe is tested without
 * sockets, through a callback that stands for a server's answer.
 */
#include "core/net/STUNBindingClient.hpp"
#include "support/LoopbackUdpResponder.hpp"

#include <gtest/gtest.h>
#include <map>

using namespace zerva;
using namespace std::chrono_literals;
using zerva::testing::LoopbackUdpResponder;
using Reply = LoopbackUdpResponder::Reply;
using zerva::testing::bytes;

namespace {

// The fixed STUN magic cookie. It marks a message as STUN and is also the key for XOR-coded
// addresses.
const std::string kCookie = bytes({0x21, 0x12, 0xA4, 0x42});

// A Binding success header of 4 + 4 + 12 = 20 bytes. The length field stays zero even when
// attributes are appended, so the results expected below need a parser that goes by the size of
// the datagram.
std::string header(const std::string& transaction) {
    return bytes({0x01, 0x01, 0x00, 0x00}) + kCookie + transaction;
}

// The length field holds the size without padding, while the bytes are filled up to a multiple of
// four. A five-byte value is declared as 5 but takes 4 + 8 = 12 bytes, and a parser must skip the
// padding too.
std::string attribute(int type, const std::string& value) {
    std::string a = bytes({type >> 8, type & 0xff, static_cast<int>(value.size()) >> 8,
                           static_cast<int>(value.size()) & 0xff}) +
                    value;
    while (a.size() % 4)
        a += '\0';
    return a;
}

// Family 1 (IPv4), then port and address XORed with the cookie: 0xE242 ^ 0x2112 = 0xC350 = 50000,
// and EA 12 D5 45 ^ 21 12 A4 42 = CB 00 71 07 = 203.0.113.7. The plain value below holds the same
// result, so both forms can share one expected answer.
const std::string kXorValue = bytes({0x00, 0x01, 0xE2, 0x42, 0xEA, 0x12, 0xD5, 0x45});
const std::string kMappedValue = bytes({0x00, 0x01, 0xC3, 0x50, 0xCB, 0x00, 0x71, 0x07});
const std::string kTwelve(12, '\x07');

// Answers a well-formed Binding request with its own transaction id and the given attributes.
LoopbackUdpResponder::Handler stunServer(std::string attributes, bool foreignTransaction = false) {
    // Captures by copy, because the handler outlives this call and its arguments.
    return [=](const std::string& request, size_t) -> std::vector<Reply> {
        if (request.size() != 20 || request.substr(0, 4) != bytes({0, 1, 0, 0}) ||
            request.substr(4, 4) != kCookie)
            return {};
        // The id sits in bytes 8 to 19 of the request. The foreign one makes a reply that is valid
        // in every other way.
        const std::string id = foreignTransaction ? std::string(12, '\x55') : request.substr(8, 12);
        return {{header(id) + attributes}};
    };
}

} // namespace

TEST(STUNBindingClient, RequestIsByteExact) {
    STUNTransactionID id{};
    for (size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<uint8_t>(0xA0 + i);
    EXPECT_EQ(stunBindingRequest(id), bytes({0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 0xA0, 0xA1,
                                             0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB}));
    // With 96 random bits, a chance match is too unlikely to make this fail.
    EXPECT_NE(randomSTUNTransactionID(), randomSTUNTransactionID());
}

TEST(STUNBindingClient, RFC5769IPv4Response) {
    // A response with an 11-byte text attribute, padded to 12, ahead of the XOR-coded address, so
    // the parser has to step over the padding. The port decodes as 0xA147 ^ 0x2112 = 0x8055 =
    // 32853.
    const std::string response = bytes(
        {0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
         0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
         0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
         0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
         0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96});
    const STUNTransactionID id{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
    EXPECT_TRUE(isSTUNBindingSuccess(response, id));
    STUNTransactionID other = id;
    // Each check below breaks a single condition: one bit of the id, one byte less than the
    // 20-byte header, one bit of the cookie, and the message type of an error response, 0x0111.
    other[11] ^= 1;
    EXPECT_FALSE(isSTUNBindingSuccess(response, other));
    EXPECT_FALSE(isSTUNBindingSuccess(response.substr(0, 19), id));
    std::string wrongCookie = response;
    wrongCookie[7] = 0x43;
    EXPECT_FALSE(isSTUNBindingSuccess(wrongCookie, id));
    std::string errorResponse = response;
    errorResponse[1] = 0x11;
    EXPECT_FALSE(isSTUNBindingSuccess(errorResponse, id));
    EXPECT_EQ(parseSTUNMappedAddress(response), (STUNMappedAddress{"192.0.2.1", 32853}));
}

TEST(STUNBindingClient, AttributeWalk) {
    const std::string h = header(kTwelve);
    const STUNMappedAddress expected{"203.0.113.7", 50000};
    struct Case {
        const char* name;
        std::string datagram;
        std::optional<STUNMappedAddress> result;
    };
    // Family 2 means IPv6. The value is too short for it, but it must be passed over and not read
    // as IPv4.
    std::string ipv6Xor = kXorValue;
    ipv6Xor[1] = 0x02;
    std::string runsPast = attribute(0x8022, "abcd");
    // Declares 64 value bytes where only 16 remain, counting the attribute appended after it. The
    // walk must stop there, even though a usable address follows.
    runsPast[3] = 0x40;
    // The first usable address wins, whichever attribute carries it. Unusable or unknown
    // attributes are skipped, but a broken length ends the walk, since the next attribute can't be
    // located. The cut to 30 bytes leaves 6 of the 8 value bytes, and three leftover bytes can't
    // hold an attribute header.
    const Case cases[] = {
        {"xor", h + attribute(0x0020, kXorValue), expected},
        {"mapped", h + attribute(0x0001, kMappedValue), expected},
        {"mapped before xor wins",
         h + attribute(0x0001, bytes({0, 1, 0, 80, 198, 51, 100, 4})) + attribute(0x0020, kXorValue),
         STUNMappedAddress{"198.51.100.4", 80}},
        {"ipv6 passed over", h + attribute(0x0020, ipv6Xor) + attribute(0x0001, kMappedValue), expected},
        {"length 5 padded to 8", h + attribute(0x8022, "abcde") + attribute(0x0020, kXorValue), expected},
        {"short address value",
         h + attribute(0x0020, kXorValue.substr(0, 7)) + attribute(0x0001, kMappedValue), expected},
        {"unknown type", h + attribute(0x0002, kMappedValue), std::nullopt},
        {"value past the end", h + runsPast + attribute(0x0020, kXorValue), std::nullopt},
        {"truncated value", (h + attribute(0x0020, kXorValue)).substr(0, 30), std::nullopt},
        {"three bytes left", h + bytes({0, 0x20, 0}), std::nullopt},
        {"no attributes", h, std::nullopt},
        {"shorter than a header", h.substr(0, 10), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseSTUNMappedAddress(c.datagram), c.result) << c.name;
}

TEST(STUNBindingClient, TrySTUNSkipsBadAndLateServers) {
    LoopbackUdpResponder good(stunServer(attribute(0x0020, kXorValue)));
    // Answers only after its client has moved on to the next server: the late answer is lost.
    LoopbackUdpResponder late([&](const std::string& request, size_t) -> std::vector<Reply> {
        good.waitForRequests(1, 5s);
        return {{header(request.substr(8, 12)) + attribute(0x0001, kMappedValue)}};
    });
    LoopbackUdpResponder foreign(stunServer(attribute(0x0020, kXorValue), true));
    LoopbackUdpResponder noAddress(stunServer(attribute(0x8022, "abcd")));
    const std::vector<STUNServer> servers = {{"127.0.0.1", foreign.port()},
                                             {"127.0.0.1", noAddress.port()},
                                             {"127.0.0.1", late.port()},
                                             {"127.0.0.1", good.port()}};
    // The first server fails on its id, the second has no address and the third runs into the
    // timeout, so only the last can give the result.
    EXPECT_EQ(trySTUN(servers, 300ms), (STUNMappedAddress{"203.0.113.7", 50000}));
    // One request serves every server.
    ASSERT_EQ(good.requests().size(), 1u);
    // Equal datagrams mean equal transaction ids too.
    EXPECT_EQ(foreign.requests(), good.requests());
    EXPECT_EQ(late.requests(), good.requests());

    EXPECT_EQ(trySTUN({{"127.0.0.1", foreign.port()}}, 200ms), std::nullopt);
    std::stop_source stopped;
    // Stopped before the call, so no server is asked and the count below stays at 1.
    stopped.request_stop();
    EXPECT_EQ(trySTUN(servers, 300ms, stopped.get_token()), std::nullopt);
    EXPECT_EQ(good.requests().size(), 1u);
}

TEST(STUNBindingClient, ProbeClassifiesNAT) {
    const std::vector<STUNServer> servers = {{"s1", 3478}, {"s2", 3478}, {"s3", 3478}, {"s4", 19302}};
    struct Case {
        const char* name;
        std::map<std::string, STUNProbeAnswer> answers;
        std::optional<std::string> natType;
        std::string firstServer;
        std::vector<std::string> asked;
    };
    // The same address with ports 40000 and 40002, so the port alone decides between the two NAT
    // types.
    const STUNProbeAnswer a{"198.51.100.4", 40000, 12, ""};
    const STUNProbeAnswer b{"198.51.100.4", 40002, 30, ""};
    // The probe asks in order and stops at the second answer. Equal mappings mean a cone NAT,
    // differing ones a symmetric NAT. A single answer also counts as cone, as nothing contradicts
    // it, but only after all four servers were tried.
    const Case cases[] = {
        {"two equal", {{"s1", a}, {"s2", a}}, "cone", "s1", {"s1", "s2"}},
        {"ports differ", {{"s1", a}, {"s2", b}}, "symmetric", "s1", {"s1", "s2"}},
        {"only the third", {{"s3", b}}, "cone", "s3", {"s1", "s2", "s3", "s4"}},
        {"second and fourth", {{"s2", a}, {"s4", a}}, "cone", "s2", {"s1", "s2", "s3", "s4"}},
        {"none", {}, std::nullopt, "", {"s1", "s2", "s3", "s4"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> asked;
        const auto result = runSTUNProbe(servers, [&](const STUNServer& s) -> std::optional<STUNProbeAnswer> {
            asked.push_back(s.host);
            const auto it = c.answers.find(s.host);
            if (it == c.answers.end()) return std::nullopt;
            return it->second;
        });
        EXPECT_EQ(asked, c.asked) << c.name;
        ASSERT_EQ(result.has_value(), c.natType.has_value()) << c.name;
        // The case without answers ends here; the lookups below would throw for it.
        if (!result) continue;
        EXPECT_EQ(result->natType, *c.natType) << c.name;
        EXPECT_EQ(result->first.server, c.firstServer) << c.name;
        EXPECT_EQ(result->first.ip, c.answers.at(c.firstServer).ip) << c.name;
        EXPECT_EQ(result->first.port, c.answers.at(c.firstServer).port) << c.name;
    }
    // Cancelled while asking: nothing is kept.
    std::stop_source stop;
    const auto cancelled = runSTUNProbe(
        servers,
        [&](const STUNServer&) -> std::optional<STUNProbeAnswer> {
            // The stop comes while a good answer is being returned, so the probe has to check for
            // it after the callback as well.
            stop.request_stop();
            return a;
        },
        stop.get_token());
    EXPECT_EQ(cancelled.has_value(), false);
}

// Rounds to the nearest millisecond with halves going up, so 1499 us gives 1 and 1500 us gives 2.
// The result is at least 1, even for 0 us.
TEST(STUNBindingClient, RoundTripRounding) {
    EXPECT_EQ(stunRoundTripMs(300us), 1);
    EXPECT_EQ(stunRoundTripMs(0us), 1);
    EXPECT_EQ(stunRoundTripMs(1499us), 1);
    EXPECT_EQ(stunRoundTripMs(1500us), 2);
    EXPECT_EQ(stunRoundTripMs(23400us), 23);
}

TEST(STUNBindingClient, DefaultServersKeepPortsAndOrder) {
    const auto servers = defaultSTUNServers();
    // The indexing below needs all four entries, so a wrong count ends the test.
    ASSERT_EQ(servers.size(), 4u);
    EXPECT_EQ(servers[0].port, 3478);
    EXPECT_EQ(servers[1].port, 3478);
    EXPECT_EQ(servers[2].port, 3478);
    EXPECT_EQ(servers[3].port, 19302);
    // A numeric address comes back unchanged.
    EXPECT_EQ(resolveIPv4("127.0.0.1"), "127.0.0.1");
}
