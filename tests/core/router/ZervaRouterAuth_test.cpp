// Authorisation, cookies, tickets and agent resolution on a router over real stores.
#include "ChannelSink.hpp"
#include "RouterFixture.hpp"

using namespace zerva;
using namespace zerva::testing;

namespace {

// Gets its credentials through the real routes, a login for the cookie and a post for the ticket,
// and then presents them to isAuthorized and consumeWSTicket. The tests move the clock with
// advance, so lifetimes are checked without waiting.
class ZervaRouterAuth : public RouterTest {
protected:
    std::string login() {
        Answer a = send(request("POST", "/api/auth/login", {}, Json{{"token", kToken}}.dump()));
        EXPECT_EQ(a.status, 200);
        std::string setCookie = a.headers["Set-Cookie"];
        EXPECT_TRUE(setCookie.starts_with("zerva_session=")) << setCookie;
        // The name and its equals sign take 14 characters, and the value after them is 32 long.
        // The attributes that follow are cut off.
        return setCookie.substr(14, 32);
    }
    // The path prefix and the target query given here are bound into the ticket, so a test can ask
    // for one that belongs to a certain agent. A missing ticket comes back as an empty string.
    std::string ticket(const std::string& target = "/api/auth/ws-ticket", HTTPHeaderMap headers = bearer()) {
        Answer a = send(request("POST", target, headers));
        EXPECT_EQ(a.status, 200);
        return a.body.value("ticket", "");
    }
    AgentProfile agent(const std::string& id, bool enabled) {
        // The kind is the same for each profile, even the one called claude, since these tests
        // choose agents by id and by the enabled flag.
        AgentProfile p(id, AgentKind::codex);
        p.enabled = enabled;
        return p;
    }
};

} // namespace

TEST_F(ZervaRouterAuth, TokenRules) {
    struct Case {
        std::string target;
        HTTPHeaderMap headers;
        bool authorized;
    };
    const std::string t = kToken;
    // The scheme may be in any case and spaces around the token are ignored, but one character too
    // many or too few fails. A header with another scheme does not block a good token in the
    // query. When token appears twice in the query the first counts, so a right one behind a wrong
    // one does not help.
    const Case cases[] = {
        {"/x", {{"Authorization", "Bearer " + t}}, true},
        {"/x", {{"authorization", "bearer  " + t + " "}}, true},
        {"/x", {{"Authorization", "BEARER " + t}}, true},
        {"/x", {{"Authorization", "Bearer " + t + "x"}}, false},
        {"/x", {{"Authorization", "Bearer " + t.substr(1)}}, false},
        {"/x", {{"Authorization", "Token " + t}}, false},
        {"/x?token=" + t, {{"Authorization", "Token " + t}}, true},
        {"/x?token=" + t, {}, true},
        {"/x?token=pairtokenpairtokenpairtoken1", {}, false},
        {"/x?token=wrong&token=" + t, {}, false},
        {"/x", {}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(router->isAuthorized(request("GET", c.target, c.headers)), c.authorized) << c.target;
}

TEST_F(ZervaRouterAuth, AnEmptyPairingTokenMatchesNothing) {
    // Compared as plain text, an empty token would equal an empty credential and let such requests
    // in. Header, query with and without the equals sign, and login are each tried, as each brings
    // its credential in its own way.
    configure([](ZervaConfig& c) { c.pairingToken = ""; });
    EXPECT_FALSE(router->isAuthorized(request("GET", "/x", {{"Authorization", "Bearer "}})));
    EXPECT_FALSE(router->isAuthorized(request("GET", "/x?token=")));
    EXPECT_FALSE(router->isAuthorized(request("GET", "/x?token")));
    EXPECT_EQ(send(request("POST", "/api/auth/login", {}, R"({"token": ""})")).status, 401);
}

TEST_F(ZervaRouterAuth, TokenChangesTakeEffectAtOnce) {
    EXPECT_TRUE(router->isAuthorized(request("GET", "/x", bearer())));
    // The router has to compare with the token now in the store. A copy taken at construction
    // would go on accepting the old one.
    configure([](ZervaConfig& c) { c.pairingToken = "another-token"; });
    EXPECT_FALSE(router->isAuthorized(request("GET", "/x", bearer())));
    EXPECT_TRUE(router->isAuthorized(request("GET", "/x", bearer("another-token"))));
}

TEST_F(ZervaRouterAuth, ARotationEndsTheCookiesTicketsAndChannelsOfTheOldToken) {
    const std::string cookie = login();
    const std::string oldTicket = ticket();
    auto channel = std::make_shared<ChannelSink>("OLD-CHANNEL");
    router->registerWebSocket(channel, std::nullopt, std::nullopt);
    // Runs once without a change first. Closing channels on each call would cut off clients whose
    // credentials are still good.
    router->revokeStaleCredentials(); // the token is unchanged: nothing ends
    EXPECT_EQ(channel->closedWith, 0);
    auto withCookie = request("GET", "/x", {{"Cookie", "zerva_session=" + cookie}});
    ASSERT_TRUE(router->isAuthorized(withCookie));

    configure([](ZervaConfig& c) { c.pairingToken = "another-token"; });
    // Refused at once, before anyone is told of the change.
    EXPECT_FALSE(router->isAuthorized(withCookie));
    // Cookie and ticket are checked against the current token when presented, so they fail without
    // the call below.
    EXPECT_FALSE(router->consumeWSTicket(oldTicket, {}, nullptr).valid);
    router->revokeStaleCredentials();
    // An open channel presents nothing again, so it has to be closed actively. That is why
    // revokeStaleCredentials must be called after a change of token.
    EXPECT_EQ(channel->closedWith, ZervaRouter::kClosePolicyViolation);
    // What the new token makes lives on.
    auto fresh = std::make_shared<ChannelSink>("NEW-CHANNEL");
    router->registerWebSocket(fresh, std::nullopt, std::nullopt);
    const std::string newTicket = ticket("/api/auth/ws-ticket", bearer("another-token"));
    // This second call comes after the new channel and ticket were made. It must end only what
    // belongs to the old token.
    router->revokeStaleCredentials();
    EXPECT_EQ(fresh->closedWith, 0);
    EXPECT_TRUE(router->consumeWSTicket(newTicket, {}, nullptr).valid);
}

TEST_F(ZervaRouterAuth, SignOutEndsTheCookie) {
    const std::string cookie = login();
    // A second session of the same user, which has to outlive the sign-out of the first.
    const std::string kept = login();
    Answer out = send(request("POST", "/auth/logout", {{"Cookie", "zerva_session=" + cookie}}));
    EXPECT_EQ(out.status, 200);
    // Max-Age=0 makes the browser drop its cookie at once. The server forgets the session as well,
    // so a kept copy of the value is refused below.
    EXPECT_EQ(out.headers["Set-Cookie"], "zerva_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
    EXPECT_FALSE(router->isAuthorized(request("GET", "/x", {{"Cookie", "zerva_session=" + cookie}})));
    EXPECT_TRUE(router->isAuthorized(request("GET", "/x", {{"Cookie", "zerva_session=" + kept}})));
    EXPECT_EQ(send(request("POST", "/auth/logout")).status, 200); // nothing to end: the same answer
}

TEST_F(ZervaRouterAuth, SessionCookieLivesThirtyDays) {
    std::string cookie = login();
    ASSERT_EQ(cookie.size(), 32u);
    auto withCookie = [&](const std::string& header) { return request("GET", "/x", {{"Cookie", header}}); };
    // Foreign pairs, spaces around name and value, and a piece without an equals sign must not
    // keep the session from being found.
    EXPECT_TRUE(router->isAuthorized(withCookie("a=b; zerva_session = " + cookie + " ; junk")));
    // Has the right form but was not issued by a login, so form alone is not enough.
    EXPECT_FALSE(router->isAuthorized(withCookie("zerva_session=" + ZervaRouter::makeSecretValue())));
    EXPECT_FALSE(router->isAuthorized(withCookie("zerva_session=")));

    // Tries both sides of the limit: one second before the end the cookie still works, and when
    // its age equals the lifetime it is refused.
    advance(std::chrono::seconds(ZervaRouter::kSessionCookieLifetimeSeconds - 1));
    EXPECT_TRUE(router->isAuthorized(withCookie("zerva_session=" + cookie)));
    advance(std::chrono::seconds(1));
    EXPECT_FALSE(router->isAuthorized(withCookie("zerva_session=" + cookie)));
    // Asked again, the expired cookie must still be refused; the first refusal may not bring it
    // back to life.
    EXPECT_FALSE(router->isAuthorized(withCookie("zerva_session=" + cookie)));
}

TEST_F(ZervaRouterAuth, TicketIsSpentByItsFirstUse) {
    std::string value = ticket("/a/codex/api/auth/ws-ticket?target=ssh:box");
    ASSERT_EQ(value.size(), 32u);
    // The upgrade itself names neither agent nor target, so both values in the result must come
    // from the ticket.
    HTTPRequestData upgrade = request("GET", "/ws");
    EXPECT_EQ(router->consumeWSTicket(value, {}, &upgrade), (WSTicketResult{true, "codex", "ssh:box"}));
    // The refused result carries no agent or target either, so a spent ticket gives nothing away.
    EXPECT_EQ(router->consumeWSTicket(value, {}, &upgrade),
              (WSTicketResult{false, std::nullopt, std::nullopt}));
}

TEST_F(ZervaRouterAuth, TicketExpiresAfterSixtySecondsAndIsRemovedWhenPresented) {
    std::string value = ticket();
    // One second past the limit here and one second short of it below. No request is passed with
    // the ticket, so the peer's address cannot be what makes it valid.
    advance(std::chrono::seconds(61));
    EXPECT_FALSE(router->consumeWSTicket(value, {}, nullptr).valid);
    std::string fresh = ticket();
    advance(std::chrono::seconds(59));
    // Spaces and line breaks around the value are ignored.
    EXPECT_TRUE(router->consumeWSTicket(" " + fresh + "\n", {}, nullptr).valid);
}

TEST_F(ZervaRouterAuth, TicketFromSubprotocolOnlyWithoutQueryTicket) {
    std::string value = ticket();
    std::vector<std::string> protocols = {"raduzo-redarud-u1", " hermes-gateway-ticket." + value + " "};
    // A query ticket that is present but wrong settles the matter: the subprotocols are not tried
    // and their ticket is not spent, which the next line depends on. A blank query ticket counts
    // as none. Among the protocols, the entry without the prefix is passed over and the other is
    // trimmed.
    EXPECT_FALSE(router->consumeWSTicket("WRONG", protocols, nullptr).valid);
    EXPECT_TRUE(router->consumeWSTicket("  ", protocols, nullptr).valid);
    std::string second = ticket();
    EXPECT_TRUE(router->consumeWSTicket(std::nullopt, {"hermes-gateway-ticket." + second}, nullptr).valid);
}

TEST_F(ZervaRouterAuth, LANTrustForDirectPeersWithoutOrigin) {
    // Gives each request a numeric LAN address as Host unless the caller sets one, so a case that
    // is about something else does not fail for its Host.
    auto fromPeer = [](const std::string& host, HTTPHeaderMap headers = {}) {
        if (!headers.count("Host")) headers["Host"] = "192.168.1.5:18787";
        return HTTPRequestData("GET", "/x", headers, "", host);
    };
    EXPECT_FALSE(router->isAuthorized(fromPeer("192.168.1.20")));
    router->setAllowLANNoAuthOverride(true);
    EXPECT_TRUE(router->isAuthorized(fromPeer("192.168.1.20")));
    // A link-local IPv6 address counts as LAN, and the zone after the percent sign does not
    // disturb the check.
    EXPECT_TRUE(router->isAuthorized(fromPeer("fe80::1%en0")));
    EXPECT_FALSE(router->isAuthorized(fromPeer("8.8.8.8")));
    // Loopback is not treated as a LAN peer, so it needs a credential like a public address does.
    EXPECT_FALSE(router->isAuthorized(fromPeer("127.0.0.1")));
    // The header's mere presence, even empty, means that a proxy may stand in between. The peer
    // address would then be the proxy's and not the client's.
    EXPECT_FALSE(router->isAuthorized(fromPeer("10.0.0.7", {{"X-Forwarded-For", ""}})));
    // A page the user opened could send these requests from the LAN peer's own browser.
    EXPECT_FALSE(router->isAuthorized(fromPeer("192.168.1.20", {{"Origin", "http://evil.example"}})));
    // Host holds a name here and not an address. An outside page can have its own name resolve to
    // a LAN address, and its requests would then arrive from a LAN peer without an Origin.
    EXPECT_FALSE(router->isAuthorized(fromPeer("192.168.1.20", {{"Host", "rebind.evil.example:18787"}})));
    // Credentials still work where ambient trust does not.
    HTTPHeaderMap withOrigin = {{"Origin", "http://evil.example"},
                                {"Authorization", std::string("Bearer ") + kToken}};
    EXPECT_TRUE(router->isAuthorized(fromPeer("192.168.1.20", withOrigin)));

    HTTPRequestData upgrade = fromPeer("192.168.1.20");
    // Trusted without a ticket, so there is no agent or target to report.
    EXPECT_EQ(router->consumeWSTicket(std::nullopt, {}, &upgrade),
              (WSTicketResult{true, std::nullopt, std::nullopt}));
    HTTPRequestData crossSite = fromPeer("192.168.1.20", {{"Origin", "http://evil.example"}});
    EXPECT_FALSE(router->consumeWSTicket(std::nullopt, {}, &crossSite).valid);

    // The override wins over the configuration in both directions. Here false beats a stored true;
    // with nullopt the stored value counts again.
    router->setAllowLANNoAuthOverride(false);
    configure([](ZervaConfig& c) { c.allowLANNoAuth = true; });
    EXPECT_FALSE(router->isAuthorized(fromPeer("192.168.1.20")));
    router->setAllowLANNoAuthOverride(std::nullopt);
    EXPECT_TRUE(router->isAuthorized(fromPeer("192.168.1.20")));
}

TEST_F(ZervaRouterAuth, ResolveAgent) {
    configure([&](ZervaConfig& c) {
        c.agents = {agent("off", false), agent("codex", true), agent("claude", true), agent("gemini", false)};
        c.defaultAgentID = "claude";
    });
    // An id asked for is matched without regard to case, while the default id further down must
    // match exactly.
    EXPECT_EQ(router->resolveAgent("CODEX").id, "codex");
    EXPECT_EQ(router->resolveAgent("gemini").id, "gemini"); // disabled, but asked for by name
    // An unknown, missing or empty id falls back to the default agent.
    EXPECT_EQ(router->resolveAgent("nobody").id, "claude");
    EXPECT_EQ(router->resolveAgent(std::nullopt).id, "claude");
    EXPECT_EQ(router->resolveAgent("").id, "claude");
    configure([](ZervaConfig& c) { c.defaultAgentID = "gemini"; });
    // The default, gemini, is disabled, so the first enabled profile in list order is taken. "off"
    // stands before codex but is passed over.
    EXPECT_EQ(router->resolveAgent(std::nullopt).id, "codex");
    configure([](ZervaConfig& c) { c.defaultAgentID = "Claude"; }); // the default id matches exactly
    EXPECT_EQ(router->resolveAgent(std::nullopt).id, "codex");
    configure([](ZervaConfig& c) {
        for (AgentProfile& a : c.agents)
            a.enabled = false;
    });
    // With no profile enabled the first in the list is returned, so callers still get a configured
    // agent.
    EXPECT_EQ(router->resolveAgent(std::nullopt).id, "off");

    configure([](ZervaConfig& c) { c.agents.clear(); });
    // With no profiles there is nothing to fall back to, and a fixed placeholder is returned
    // whatever id was asked for. It is neither enabled nor detected, so it is not mistaken for a
    // usable agent.
    AgentProfile placeholder = router->resolveAgent("codex");
    EXPECT_EQ(placeholder.id, "antigravity");
    EXPECT_EQ(placeholder.kind, AgentKind::antigravity);
    EXPECT_FALSE(placeholder.enabled);
    EXPECT_FALSE(placeholder.detected);
    EXPECT_TRUE(placeholder.autoApprove);
    EXPECT_EQ(placeholder.activeRemoteTargetID, "local");
}

TEST_F(ZervaRouterAuth, ResolveEffectiveAgentActivatesKnownTargetsOnTheCopyOnly) {
    AgentProfile codex = agent("codex", true);
    RemoteTargetProfile box;
    box.id = "ssh:box";
    box.label = "box";
    box.transport = RemoteTargetProfile::TransportKind::ssh;
    box.sshHost = "box";
    codex.remoteTargets = {box};
    configure([&](ZervaConfig& c) { c.agents = {codex}; });

    // The requested target is trimmed and then compared exactly. The same id in capitals counts as
    // unknown, unlike an agent id, and an unknown target leaves the profile's own selection in
    // place.
    EXPECT_EQ(router->resolveEffectiveAgent("codex", " ssh:box ").activeRemoteTargetID, "ssh:box");
    EXPECT_EQ(router->resolveEffectiveAgent("codex", "ssh:other").activeRemoteTargetID, "local");
    EXPECT_EQ(router->resolveEffectiveAgent("codex", "SSH:BOX").activeRemoteTargetID, "local");
    EXPECT_EQ(router->resolveEffectiveAgent("codex", std::nullopt).activeRemoteTargetID, "local");
    // The choice applies to the returned copy. Were it written to the store, one request's target
    // would become the selection for later requests.
    EXPECT_EQ(configStore->current().agents.front().activeRemoteTargetID, "local");
}
