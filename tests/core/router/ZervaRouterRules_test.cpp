// Tables for the pure request rules: route targets, LAN and loopback peers, cookies, ambient trust.
#include "core/router/RequestAdmission.hpp"
#include "core/router/ZervaRouter.hpp"

#include <gtest/gtest.h>

using namespace zerva;

namespace {

// Builds a GET request with an empty body, so a table row supplies just the parts its rule reads.
// A missing remote host stays nullopt, which the peer tables treat as a separate case from an
// empty string.
HTTPRequestData make(const std::string& target, HTTPHeaderMap headers = {},
                     std::optional<std::string> remoteHost = std::nullopt) {
    return HTTPRequestData("GET", target, headers, "", std::move(remoteHost));
}

} // namespace

// The /a/<agent> prefix is stripped from the path whichever source names the agent. With
// /a/claude/api/chat/sessions the path becomes /api/chat/sessions and the agent is claude, but an
// x-zerva-agent header of codex replaces the agent and leaves the path result unchanged. A prefix
// with nothing after the agent yields the path "/".
TEST(ZervaRouterRules, ResolveTarget) {
    using Opt = std::optional<std::string>;
    struct Case {
        std::string target;
        HTTPHeaderMap headers;
        std::string path;
        Opt agent, targetID;
    };
    // The bare /a/ is kept as an ordinary path because it names no agent, while /a//api/x loses
    // its empty agent segment and becomes /api/x. Query values are percent-decoded before
    // trimming, so %20gemini%20 gives gemini. An empty agent query does not cancel the agent taken
    // from the path.
    const Case cases[] = {
        {"/api/chat/sessions", {}, "/api/chat/sessions", std::nullopt, std::nullopt},
        {"/a/claude/api/chat/sessions",
         {{"X-Zerva-Agent", "codex"}},
         "/api/chat/sessions",
         "codex",
         std::nullopt},
        {"/a/claude/api/chat/sessions", {}, "/api/chat/sessions", "claude", std::nullopt},
        {"/a/claude", {}, "/", "claude", std::nullopt},
        {"/a/claude", {{"x-zerva-agent", "codex"}}, "/", "codex", std::nullopt},
        {"/a/", {}, "/a/", std::nullopt, std::nullopt},
        {"/a/", {{"x-zerva-agent", "codex"}}, "/a/", "codex", std::nullopt},
        {"/a//api/x", {}, "/api/x", std::nullopt, std::nullopt},
        {"/a/codex/nope", {}, "/nope", "codex", std::nullopt},
        // The header wins over the query; blank hints count as none.
        {"/x?agent=gemini", {{"x-zerva-agent", "codex"}}, "/x", "codex", std::nullopt},
        {"/x?agent=gemini", {{"x-zerva-agent", "  "}}, "/x", "gemini", std::nullopt},
        {"/x?agent=%20gemini%20", {}, "/x", "gemini", std::nullopt},
        // Only the first query item of a name is read, even when it is empty.
        {"/x?agent=&agent=codex", {}, "/x", std::nullopt, std::nullopt},
        {"/a/claude/x?agent=", {}, "/x", "claude", std::nullopt},
        {"/x?target=ssh:box", {}, "/x", std::nullopt, "ssh:box"},
        {"/x?target=ssh:box", {{"x-zerva-target", " hermes:1 "}}, "/x", std::nullopt, "hermes:1"},
        {"/a/codex/x?target=t1", {}, "/x", "codex", "t1"},
    };
    for (const Case& c : cases) {
        // Comparing the whole RouteTarget checks path, agent and target together, so a hint that
        // leaks into the wrong field fails the row.
        ZervaRouter::RouteTarget got = ZervaRouter::resolveTarget(make(c.target, c.headers));
        EXPECT_EQ(got, (ZervaRouter::RouteTarget{c.path, c.agent, c.targetID})) << c.target;
    }
}

TEST(ZervaRouterRules, DirectLANPeer) {
    struct Case {
        std::optional<std::string> host;
        HTTPHeaderMap headers;
        bool lan;
    };
    const Case cases[] = {
        {"192.168.1.20", {}, true},
        {"10.0.0.7", {}, true},
        {"172.16.0.1", {}, true},
        {"172.31.255.255", {}, true},
        {"100.64.0.1", {}, true},
        {"100.127.3.4", {}, true},
        {"169.254.3.7", {}, true},
        {" 192.168.1.20\n", {}, true},
        {"fe80::1%en0", {}, true},
        {"FE80::1", {}, true},
        {"fd12::3", {}, true},
        {"fc00::1", {}, true},
        {"172.32.0.5", {}, false},
        {"172.15.0.5", {}, false},
        {"100.128.0.1", {}, false},
        {"100.63.0.1", {}, false},
        {"8.8.8.8", {}, false},
        {"192.169.1.1", {}, false},
        {"127.0.0.1", {}, false},
        {"::1", {}, false},
        {"localhost", {}, false},
        {"", {}, false},
        {std::nullopt, {}, false},
        {"192.168.1", {}, false},
        {"192.168.1.2.3", {}, false},
        {"2001:db8::1", {}, false},
        // Any proxy header, even an empty one, means the peer is not direct.
        {"10.0.0.7", {{"X-Forwarded-For", ""}}, false},
        {"10.0.0.7", {{"forwarded", "for=1.2.3.4"}}, false},
        {"10.0.0.7", {{"x-real-ip", "1.2.3.4"}}, false},
        {"10.0.0.7", {{"cf-connecting-ip", ""}}, false},
    };
    for (const Case& c : cases) {
        // The request is a named local because isDirectLANPeer takes a pointer, which must refer
        // to a live object during the call.
        HTTPRequestData request = make("/", c.headers, c.host);
        EXPECT_EQ(ZervaRouter::isDirectLANPeer(&request), c.lan) << c.host.value_or("<none>");
    }
    // A null request must answer false instead of being dereferenced.
    EXPECT_FALSE(ZervaRouter::isDirectLANPeer(nullptr));
}

TEST(ZervaRouterRules, LoopbackPeer) {
    struct Case {
        std::optional<std::string> host;
        HTTPHeaderMap headers;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", {}, true},
        {"::1", {}, true},
        {"::ffff:127.0.0.1", {}, true},
        {" 127.0.0.1 ", {}, true},
        {"localhost", {}, false},
        {"127.0.0.2", {}, false},
        {"192.168.1.2", {}, false},
        {std::nullopt, {}, false},
        {"", {}, false},
        {"127.0.0.1", {{"x-forwarded-for", "1.2.3.4"}}, false},
        {"127.0.0.1", {{"forwarded", "for=1.2.3.4"}}, false},
        {"127.0.0.1", {{"x-real-ip", "1.2.3.4"}}, false},
        // A reverse tunnel connects from loopback and names the real client in its own header.
        {"127.0.0.1", {{"cf-connecting-ip", "203.0.113.9"}}, false},
        // Empty proxy headers carry nothing; a later non-empty one still counts.
        {"127.0.0.1", {{"x-real-ip", ""}}, true},
        {"127.0.0.1", {{"x-forwarded-for", ""}, {"cf-connecting-ip", "203.0.113.9"}}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RequestAdmission::isLoopbackPeer(make("/api/mcp", c.headers, c.host)), c.loopback)
            << c.host.value_or("<none>") << " headers " << c.headers.size();
    }
}

// Pairs are separated by semicolons and split at the first equals sign, so A=B survives as a
// value. Spaces and tabs around name and value are dropped, and empty segments are skipped. The
// name is case-sensitive and the first match wins. A cookie with an empty value gives "", while a
// name without an equals sign gives nullopt, so callers can tell the two apart.
TEST(ZervaRouterRules, ExtractCookie) {
    struct Case {
        std::string header;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"zerva_session=ABC", "ABC"},
        {"other=1; zerva_session = ABC ; junk", "ABC"},
        {"other=1;\tzerva_session=\tABC\t", "ABC"},
        {"zerva_session=", ""},
        {"zerva_session", std::nullopt},
        {"no equals here", std::nullopt},
        {"Zerva_Session=ABC", std::nullopt},
        {"zerva_session=A=B", "A=B"},
        {"zerva_session=first; zerva_session=second", "first"},
        {";;zerva_session=X;;", "X"},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZervaRouter::extractCookie("zerva_session", c.header), c.value) << c.header;
}

// Ambient trust needs both conditions at once: no Origin header, even an empty one, and a Host
// that is an IP literal, localhost, the machine's own name or that name plus .local. Names compare
// without regard to case. A port is optional, but a colon after an IPv4 address must be followed
// by digits, and an IPv6 bracket must close with nothing but a port after it.
TEST(ZervaRouterRules, AmbientTrustNeedsNoOriginAndAHostNoPageCanName) {
    struct Case {
        HTTPHeaderMap headers;
        bool allowed;
    };
    const Case cases[] = {
        {{{"Host", "192.168.1.5:18787"}}, true},
        {{{"Host", "192.168.1.5"}}, true},
        {{{"Host", "127.0.0.1:1"}}, true},
        {{{"Host", "[fe80::1]:18787"}}, true},
        {{{"Host", "[::1]"}}, true},
        {{{"Host", "[fe80::1%25eth0]:80"}}, true},
        {{{"Host", "fe80::1"}}, true},
        {{{"Host", "localhost:18787"}}, true},
        {{{"Host", "LOCALHOST"}}, true},
        {{{"Host", "devbox.local:18787"}}, true},
        {{{"Host", "DevBox.Local"}}, true},
        {{{"Host", "devbox:18787"}}, true},
        {{{"Host", "DEVBOX"}}, true},
        // Names a web page could point at this machine (DNS rebinding) are refused.
        {{{"Host", "evil.example.com"}}, false},
        {{{"Host", "evil.example.com:18787"}}, false},
        {{{"Host", "localhost.evil.com"}}, false},
        {{{"Host", "192.168.1.5.nip.io"}}, false},
        {{{"Host", ".local"}}, false},
        {{{"Host", "evil.local"}}, false},
        {{{"Host", "devbox.evil.local"}}, false},
        {{{"Host", "devbox.lan"}}, false},
        {{{"Host", "192.168.1.5:port"}}, false},
        {{{"Host", "192.168.1.5:"}}, false},
        {{{"Host", "[fe80::1"}}, false},
        {{{"Host", "[fe80::1]x"}}, false},
        {{{"Host", ""}}, false},
        {{}, false},
        // A browser always sends Origin on cross-site requests and WebSocket upgrades.
        {{{"Host", "192.168.1.5:18787"}, {"Origin", "http://evil.example.com"}}, false},
        {{{"Host", "192.168.1.5:18787"}, {"origin", "null"}}, false},
        {{{"Host", "192.168.1.5:18787"}, {"Origin", ""}}, false},
    };
    for (const Case& c : cases) {
        // The count check comes first because at() throws on a missing key, and one row has no
        // headers.
        std::string host = c.headers.count("Host") ? c.headers.at("Host") : "<none>";
        EXPECT_EQ(ZervaRouter::permitsAmbientTrust(make("/", c.headers), "devbox"), c.allowed) << host;
    }
    // With an empty machine name, a bare name such as devbox has nothing to match and is refused.
    EXPECT_FALSE(ZervaRouter::permitsAmbientTrust(make("/", {{"Host", "devbox"}}), ""));
}

// Two draws are compared to catch a constant or reused value; the format check covers the first
// draw.
TEST(ZervaRouterRules, SecretValuesAre32UpperHexAndFresh) {
    std::string a = ZervaRouter::makeSecretValue(), b = ZervaRouter::makeSecretValue();
    // The length is asserted first because the loop below would pass on an empty string.
    ASSERT_EQ(a.size(), 32u);
    for (char c : a)
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << a;
    EXPECT_NE(a, b);
}

// Statuses without a phrase of their own fall back to "Error", shown by 418 and also by the common
// 503.
TEST(ZervaRouterRules, ReasonPhrasesAndJSONAnswers) {
    const std::pair<int, const char*> phrases[] = {
        {200, "OK"},           {201, "Created"},   {400, "Bad Request"},
        {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
        {409, "Conflict"},     {418, "Error"},     {503, "Error"}};
    for (auto [status, text] : phrases)
        EXPECT_EQ(ZervaRouter::reasonPhrase(status), text) << status;

    // The caller's Content-Type must survive in the answer, even though the body is JSON.
    HTTPResponseKind answer = ZervaRouter::jsonResponse(418, {{"a", 1}}, {{"Content-Type", "text/plain"}});
    const auto* buffered = answer.asBuffered();
    // A fatal assertion, since the checks that follow dereference the pointer.
    ASSERT_NE(buffered, nullptr);
    EXPECT_EQ(buffered->status, 418);
    EXPECT_EQ(buffered->statusText, "Error");
    EXPECT_EQ(buffered->body, R"({"a":1})");
    EXPECT_EQ(buffered->headers.at("Content-Type"), "text/plain");
    // The length counts the serialized body: {"a":1} is seven bytes.
    EXPECT_EQ(buffered->headers.at("Content-Length"), "7");
    EXPECT_EQ(buffered->headers.at("Access-Control-Allow-Origin"), "*");
}
