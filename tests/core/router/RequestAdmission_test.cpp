// Tables for the admission step's pure rules: Host names, own origins, loopback programs, roads.
#include "core/router/RequestAdmission.hpp"

#include <gtest/gtest.h>

using namespace zerva;

namespace {

// The target and the body are fixed, so a row can differ in method, headers and peer alone. The
// peer defaults to IPv4 loopback; std::nullopt stands for a request whose peer is not known.
HTTPRequestData admissionRequest(const std::string& method, HTTPHeaderMap headers,
                                 std::optional<std::string> remoteHost = "127.0.0.1") {
    return HTTPRequestData(method, "/x", std::move(headers), "", std::move(remoteHost));
}

} // namespace

// A row with no host is a header that must be refused as a whole: a bad port spoils a good name,
// as in "host:65536", which is one past what uint16_t can hold.
TEST(RequestAdmission, HostHeaderParsesIntoHostAndPort) {
    using RequestAdmission::parseHostHeader;
    struct Case {
        std::string text;
        std::optional<std::string> host;
        std::optional<uint16_t> port;
    };
    // Brackets decide where an address ends and a port begins. "[::1]:80" gives "::1" and 80,
    // while the bare "fe80::1" has several colons and is read whole as an address, with no port.
    // Brackets around something that is not an IP address are refused. Names come back trimmed and
    // in lower case, as " LocalHost " shows.
    const Case cases[] = {
        {"127.0.0.1:18787", "127.0.0.1", 18787},
        {" LocalHost ", "localhost", std::nullopt},
        {"[::1]:80", "::1", 80},
        {"[::1]", "::1", std::nullopt},
        {"fe80::1", "fe80::1", std::nullopt},
        {"devbox.local:1", "devbox.local", 1},
        {"host:65536", std::nullopt, std::nullopt},
        {"host:", std::nullopt, std::nullopt},
        {"host:8a", std::nullopt, std::nullopt},
        {"[::1", std::nullopt, std::nullopt},
        {"[::1]x", std::nullopt, std::nullopt},
        {"[not-ip]:80", std::nullopt, std::nullopt},
        {":80", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        auto parsed = parseHostHeader(c.text);
        // This must be an ASSERT: the lines below read *c.host, which is valid only once both
        // sides agree that there is a host.
        ASSERT_EQ(parsed.has_value(), c.host.has_value()) << c.text;
        if (!parsed) continue;
        EXPECT_EQ(parsed->host, *c.host) << c.text;
        EXPECT_EQ(parsed->port, c.port) << c.text;
    }
}

// The third argument adds names to the machine's own. The same tunnel name is refused without the
// list and accepted with it, and a list that holds one name does not let a different one in.
TEST(RequestAdmission, PublishedHostsAreAnsweredToo) {
    RequestAdmission::HostAndPort tunnel{"abc.trycloudflare.com", std::nullopt};
    EXPECT_FALSE(RequestAdmission::answersToHost(tunnel, "devbox"));
    EXPECT_TRUE(RequestAdmission::answersToHost(tunnel, "devbox", {"abc.trycloudflare.com"}));
    EXPECT_FALSE(RequestAdmission::answersToHost({"attacker.test", 80}, "devbox", {"abc.trycloudflare.com"}));
}

TEST(RequestAdmission, OnlyTheGatewaysOwnOriginOrNoneMayChangeState) {
    struct Case {
        std::optional<std::string> host;
        std::optional<std::string> origin;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1:18787", std::nullopt, true},
        {"127.0.0.1:18787", "http://127.0.0.1:18787", true},
        {"127.0.0.1:18787", "HTTP://127.0.0.1:18787", true},
        {"LocalHost:8080", "http://localhost:8080", true},
        {"localhost", "http://localhost", true},
        {"localhost", "http://localhost:80", true},
        {"localhost:80", "http://localhost", true},
        {"[::1]:18787", "http://[::1]:18787", true},
        {"192.168.1.5:18787", "http://192.168.1.5:18787", true},
        // Another port of the same host is the same site for cookies, but another origin.
        {"127.0.0.1:18787", "http://127.0.0.1:3000", false},
        {"127.0.0.1:18787", "http://localhost:18787", false},
        {"127.0.0.1:18787", "https://127.0.0.1:18787", false},
        {"127.0.0.1:18787", "null", false},
        {"127.0.0.1:18787", " ", true},
        {"127.0.0.1:18787", "http://127.0.0.1:18787/path", false},
        {"127.0.0.1:18787", "http://user@127.0.0.1:18787", false},
        {"127.0.0.1:18787", "http://evil.example", false},
        {std::nullopt, "http://127.0.0.1:18787", false},
        {"not a host", "http://127.0.0.1:18787", false},
    };
    for (const Case& c : cases) {
        // A header is set only when the row has a value, so std::nullopt tests an absent header
        // and " " a present but blank one.
        HTTPHeaderMap headers;
        if (c.host) headers["Host"] = *c.host;
        if (c.origin) headers["Origin"] = *c.origin;
        EXPECT_EQ(RequestAdmission::comesFromOwnOriginOrNone(admissionRequest("POST", headers)), c.allowed)
            << c.host.value_or("<none>") << " " << c.origin.value_or("<none>");
    }
}

// The three reading methods are the exceptions. PROPFIND is there to show that a method outside
// the common ones counts as changing state.
TEST(RequestAdmission, StateChangingMethods) {
    for (const char* method : {"GET", "HEAD", "OPTIONS"})
        EXPECT_FALSE(RequestAdmission::changesState(method)) << method;
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE", "PROPFIND"})
        EXPECT_TRUE(RequestAdmission::changesState(method)) << method;
}

TEST(RequestAdmission, LoopbackProgramsSendNoOriginAndNameLoopback) {
    struct Case {
        std::optional<std::string> peer;
        HTTPHeaderMap headers;
        bool program;
    };
    const Case cases[] = {
        {"127.0.0.1", {{"Host", "127.0.0.1:18787"}}, true},
        {"::1", {{"Host", "[::1]:18787"}}, true},
        {"127.0.0.1", {{"Host", "localhost"}}, true},
        {"127.0.0.1", {{"Host", "127.9.9.9"}}, true},
        {"127.0.0.1", {{"Host", "127.0.0.1:18787"}, {"Origin", ""}}, true},
        {"127.0.0.1", {{"Host", "127.0.0.1:18787"}, {"Origin", "http://127.0.0.1:18787"}}, false},
        {"127.0.0.1", {{"Host", "rebind.example:18787"}}, false},
        {"127.0.0.1", {{"Host", "192.168.1.5:18787"}}, false},
        {"127.0.0.1", {}, false},
        {"127.0.0.1", {{"Host", "127.0.0.1"}, {"X-Forwarded-For", "203.0.113.9"}}, false},
        {"192.168.1.9", {{"Host", "127.0.0.1"}}, false},
        {std::nullopt, {{"Host", "127.0.0.1"}}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RequestAdmission::isLoopbackProgram(admissionRequest("POST", c.headers, c.peer)), c.program)
            << c.peer.value_or("<none>") << " " << c.headers.size();
}

// The road is read from the remote host text: two fixed words mark the tunnel and the relay. A
// real address or no remote host at all falls back to direct.
TEST(RequestAdmission, RoadsAreTheBridgesRemoteHosts) {
    using RequestAdmission::Road;
    EXPECT_EQ(RequestAdmission::roadOf(admissionRequest("GET", {}, "p2p-udp-tunnel")), Road::tunnel);
    EXPECT_EQ(RequestAdmission::roadOf(admissionRequest("GET", {}, "e2ee-relay")), Road::relay);
    EXPECT_EQ(RequestAdmission::roadOf(admissionRequest("GET", {}, "127.0.0.1")), Road::direct);
    EXPECT_EQ(RequestAdmission::roadOf(admissionRequest("GET", {}, std::nullopt)), Road::direct);
}
