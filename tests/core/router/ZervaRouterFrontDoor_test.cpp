// The dispatch chain and its front-door routes, through handleHTTP.
#include "RouterFixture.hpp"
#include "core/account/AccountSyncStore.hpp"
#include "core/mcp/ZervaMCPServer.hpp"
#include "core/safety/UsageCostTracker.hpp"
#include "core/spaces/SpaceOrchestrator.hpp"
#include "support/LoopbackPair.hpp"

#include <algorithm>

using namespace zerva;
using namespace zerva::testing;

namespace {

// Returns the keys in the object's iteration order, and the expected lists are written to match.
// Comparing the whole list also catches a field that should not be there, which separate lookups
// would miss.
std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

// Level, source and message must match exactly in one and the same entry. Its place does not
// matter, so other log lines may come before or after it.
bool loggedLine(const std::vector<PylonLogEntry>& logs, PylonLogEntry::Level level, const std::string& source,
                const std::string& message) {
    return std::any_of(logs.begin(), logs.end(), [&](const PylonLogEntry& e) {
        return e.level == level && e.source == source && e.message == message;
    });
}

class ZervaRouterFrontDoor : public RouterTest {
protected:
    // The two flags work in order. With enabled false even a valid token is refused; with enabled
    // true, requireAuth decides whether a program on this machine may call without a token.
    void exposeMCP(bool enabled, bool requireAuth) {
        configure([=](ZervaConfig& c) {
            c.mcpServerExpose.enabled = enabled;
            c.mcpServerExpose.requireAuth = requireAuth;
        });
    }
};

} // namespace

// The same route answers in steps: a fixed set of fields for everyone, the public key for an
// authorised caller, and endpoints, NAT and power details once providers for them are set.
TEST_F(ZervaRouterFrontDoor, HealthShowsMoreToAuthorisedCallers) {
    configure([](ZervaConfig& c) {
        // Two visible agents on, and the built-in agent, which is hidden while its UI is off.
        int visibleOn = 0;
        for (AgentProfile& a : c.agents) {
            // The built-in agent is switched on together with the first two others. A count that
            // forgot to leave out the hidden one would give 3 instead of the expected 2.
            a.enabled =
                a.kind == AgentKind::pylonNative || (a.kind != AgentKind::pylonNative && visibleOn < 2);
            if (a.enabled && a.kind != AgentKind::pylonNative) ++visibleOn;
        }
    });
    const ZervaConfig config = configStore->current();
    Answer open = send(request("GET", "/health"));
    EXPECT_EQ(open.status, 200);
    // This is the complete list for a caller without a token, so a field added to the open answer
    // by mistake fails here.
    EXPECT_EQ(keysOf(open.body),
              (std::vector<std::string>{"auth_required", "backend", "enabled_agents", "machine_name", "ok",
                                        "pylon_id", "service", "version"}));
    EXPECT_EQ(open.body["ok"], true);
    EXPECT_EQ(open.body["service"], "zerva");
    EXPECT_EQ(open.body["backend"], "zerva");
    EXPECT_EQ(open.body["version"], "1.0.0");
    EXPECT_EQ(open.body["pylon_id"], config.pylonID);
    EXPECT_EQ(open.body["machine_name"], config.machineName);
    EXPECT_EQ(open.body["auth_required"], true);
    EXPECT_EQ(open.body["enabled_agents"], 2);
    EXPECT_EQ(open.headers["Access-Control-Allow-Origin"], "*");

    Answer authorised = send(request("GET", "/health", bearer()));
    EXPECT_EQ(authorised.body["e2ee_public_key"], config.e2eePublicKeyBase64());
    // With no provider set the fields are missing altogether, not null or empty.
    EXPECT_FALSE(authorised.body.contains("endpoints"));
    EXPECT_FALSE(authorised.body.contains("power"));

    // The report is split over the answer: its candidate endpoints become "endpoints" and its
    // document goes under "nat_traversal".
    router->setNATStatusProvider([] {
        ZervaRouter::NATStatusReport report;
        report.allCandidateEndpoints = {"http://1.2.3.4:9"};
        report.document = Json::object({{"state", "mapped"}});
        return std::optional<ZervaRouter::NATStatusReport>(report);
    });
    router->setPowerStatusProvider([] {
        return std::optional<Json>(Json::object({{"battery_percent", 80}}));
    });
    Answer full = send(request("GET", "/health", bearer()));
    EXPECT_EQ(full.body["endpoints"], Json::array({"http://1.2.3.4:9"}));
    EXPECT_EQ(full.body["nat_traversal"]["state"], "mapped");
    EXPECT_EQ(full.body["power"]["battery_percent"], 80);
    // The provider is set by now, so the missing field is due to the missing token and not to
    // missing data.
    EXPECT_FALSE(send(request("GET", "/health")).body.contains("power"));
}

// The override changes how requests are admitted, but "auth_required" follows the stored setting:
// it stays true under the override and turns false only when the configuration changes.
TEST_F(ZervaRouterFrontDoor, HealthReportsTheStoredLANSettingNotTheOverride) {
    router->setAllowLANNoAuthOverride(true);
    EXPECT_EQ(send(request("GET", "/health")).body["auth_required"], true);
    configure([](ZervaConfig& c) { c.allowLANNoAuth = true; });
    EXPECT_EQ(send(request("GET", "/health")).body["auth_required"], false);
}

// Authorisation is checked before the path is looked up. Without a token the answer is 401, and
// only an authorised caller learns that POST has no such route.
TEST_F(ZervaRouterFrontDoor, PostHealthIsNotTheHealthRoute) {
    EXPECT_EQ(send(request("POST", "/health")).status, 401);
    Answer authorised = send(request("POST", "/health", bearer()));
    EXPECT_EQ(authorised.status, 404);
    EXPECT_EQ(authorised.body["error"]["message"], "Not found: /health");
}

// A "password" that is a string is used even when it is empty, and "token" is read only when there
// is none. The secret must match character for character. A body that cannot be read counts as one
// without a secret, so it gives 401 and not 400.
TEST_F(ZervaRouterFrontDoor, LoginSecrets) {
    struct Case {
        std::string body;
        int status;
    };
    const std::string t = kToken;
    const Case cases[] = {
        {R"({"token": ")" + t + R"("})", 200},
        {R"({"password": ")" + t + R"("})", 200},
        {R"({"password": "", "token": ")" + t + R"("})", 401}, // an empty password is still the password
        {R"({"password": 5, "token": ")" + t + R"("})", 200},  // a password that is no string is ignored
        {R"({"token": " )" + t + R"( "})", 401},               // not trimmed
        {R"({"token": "wrong"})", 401},
        {"", 401},
        {"not json", 401},
        {"[1]", 401},
    };
    for (const Case& c : cases)
        EXPECT_EQ(send(request("POST", "/auth/password-login", {}, c.body)).status, c.status) << c.body;
}

TEST_F(ZervaRouterFrontDoor, LoginIssuesACookieThatAuthorises) {
    Answer ok = send(request("POST", "/auth/password-login", {}, Json{{"password", kToken}}.dump()));
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, (Json{{"ok", true}, {"machine_name", configStore->current().machineName}}));
    const std::string setCookie = ok.headers["Set-Cookie"];
    // The name and the attributes have a fixed length, so a total of that length plus 32 means a
    // value of 32 characters.
    ASSERT_EQ(setCookie.size(), std::string("zerva_session=; Path=/; HttpOnly; SameSite=Lax").size() + 32);
    EXPECT_TRUE(setCookie.ends_with("; Path=/; HttpOnly; SameSite=Lax")) << setCookie;
    // A client sends back only the name and the value, so the attributes after the first semicolon
    // are cut off. The next request carries no bearer token and can succeed through the cookie
    // alone.
    const std::string cookie = setCookie.substr(0, setCookie.find(';'));
    EXPECT_EQ(send(request("POST", "/api/auth/ws-ticket", {{"Cookie", cookie}})).status, 200);
    EXPECT_TRUE(loggedLine(logged(), PylonLogEntry::Level::success, "Auth", "客户端已签发 Cookie 会话"));

    // The login is reached by a second path here and refuses in the same way. A refusal must not
    // carry a cookie, or it would hand out a session.
    Answer refused = send(request("POST", "/api/auth/login", {}, R"({"token": "nope"})"));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body["error"]["message"], "配对令牌无效");
    EXPECT_FALSE(refused.headers.count("Set-Cookie"));
    EXPECT_TRUE(loggedLine(logged(), PylonLogEntry::Level::warning, "Auth", "登录被拒绝（令牌不匹配）"));
}

// With the override on, a caller from a LAN address gets a cookie with an empty body. The same
// request with the origin of another site is refused with 403, so that a web page open on a LAN
// device cannot log itself in.
TEST_F(ZervaRouterFrontDoor, LANTrustLoginNeedsNoSecretButNoOrigin) {
    router->setAllowLANNoAuthOverride(true);
    // The headers are taken by value, so the Host can be added for each request without touching
    // the caller's map.
    auto lanLogin = [](HTTPHeaderMap headers) {
        headers["Host"] = "192.168.1.5:18787";
        return HTTPRequestData("POST", "/api/auth/login", headers, "", "192.168.1.20");
    };
    Answer ok = send(lanLogin({}));
    EXPECT_EQ(ok.status, 200);
    EXPECT_TRUE(ok.headers.count("Set-Cookie"));
    EXPECT_EQ(send(lanLogin({{"Origin", "http://evil.example"}})).status, 403);
}

TEST_F(ZervaRouterFrontDoor, UnauthorisedAndNotFound) {
    Answer refused = send(request("GET", "/a/codex/api/zerva/manifest"));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.statusText, "Unauthorized");
    EXPECT_EQ(refused.body["error"]["message"], "Unauthorized: invalid or missing pairing token");
    // The agent prefix "/a/codex" is removed before the request is handled, so the log shows the
    // bare path. Anyone searching the log must look for that form.
    EXPECT_TRUE(loggedLine(logged(), PylonLogEntry::Level::warning, "HTTP",
                           "401 Unauthorized GET /api/zerva/manifest"));

    EXPECT_EQ(send(request("POST", "/api/auth/ws-ticket")).status, 401);
    // Without the prefix this path is "/v1/auth/login", which is not one of the open login paths,
    // so it needs the token like any other.
    EXPECT_EQ(send(request("GET", "/a/codex/v1/auth/login")).status, 401);

    // Both targets end as "/nope" once the agent prefix is gone, hence the same message for the
    // two.
    for (const char* target : {"/nope", "/a/codex/nope"}) {
        Answer missing = send(request("GET", target, bearer()));
        EXPECT_EQ(missing.status, 404) << target;
        EXPECT_EQ(missing.statusText, "Not Found");
        EXPECT_EQ(missing.body["error"]["message"], "Not found: /nope") << target;
    }
}

// The body is not parsed, so "garbage" does no harm. The route answers POST alone: GET with a
// valid token gives 404.
TEST_F(ZervaRouterFrontDoor, TicketRouteIgnoresItsBody) {
    Answer a = send(request("POST", "/api/auth/ws-ticket", bearer(), "garbage"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(keysOf(a.body), std::vector<std::string>{"ticket"});
    EXPECT_EQ(a.body["ticket"].get<std::string>().size(), 32u);
    EXPECT_EQ(send(request("GET", "/api/auth/ws-ticket", bearer())).status, 404);
}

TEST_F(ZervaRouterFrontDoor, PunchValidatesAndAsksTheHandler) {
    auto punch = [&](const std::string& body) {
        return send(request("POST", "/api/p2p/punch", bearer(), body));
    };
    struct Case {
        std::string body;
        int status;
    };
    // No handler is set yet, so 503 means that the input passed the checks and 400 that it did
    // not. The address is trimmed, while a port given as text must be digits only: "5000" passes
    // and " 5000" does not. Zero, negative and fractional ports are refused.
    const Case cases[] = {
        {R"({"client_ip": "1.2.3.4", "client_port": 5000})", 503},
        {R"({"client_ip": " 1.2.3.4\n", "client_port": "5000"})", 503},
        {R"({"client_ip": "1.2.3.4", "client_port": " 5000"})", 400},
        {R"({"client_ip": "1.2.3.4", "client_port": 0})", 400},
        {R"({"client_ip": "1.2.3.4", "client_port": -5})", 400},
        {R"({"client_ip": "1.2.3.4", "client_port": 5000.5})", 400},
        {R"({"client_ip": "  ", "client_port": 5000})", 400},
        {R"({"client_port": 5000})", 400},
        {"not json", 400},
    };
    for (const Case& c : cases)
        EXPECT_EQ(punch(c.body).status, c.status) << c.body;

    Answer unavailable = punch(R"({"client_ip": "1.2.3.4", "client_port": 5000})");
    // The status text for 503 is just "Error", so a client has to go by the number or by the
    // message in the body.
    EXPECT_EQ(unavailable.statusText, "Error");
    EXPECT_EQ(unavailable.body, (Json{{"ok", false}, {"error", {{"message", "P2P UDP 打洞服务尚未就绪"}}}}));
    EXPECT_EQ(punch(R"({"client_port": 1})").body["error"]["message"], "Missing client_ip or client_port");

    struct Seen {
        std::string ip, nat, token;
        int64_t port = 0;
    };
    auto seen = std::make_shared<Seen>();
    // The router keeps this handler, so the record is shared with it and not captured by
    // reference. The values are listed in the order of the fields of Seen, with the port last,
    // which differs from the order of the parameters.
    router->setP2PPunchHandler(
        [seen](const std::string& ip, int64_t port, const std::string& nat,
               const std::string& token) -> std::optional<ZervaRouter::P2PPunchAnswer> {
            *seen = {ip, nat, token, port};
            // Port 7 stands for a handler that cannot help. The router answers it with 503, as it
            // does when no handler is set.
            if (port == 7) return std::nullopt;
            return ZervaRouter::P2PPunchAnswer{{{"mac_ip", "5.6.7.8"}, {"mac_port", 4242}}, "S0VZ"};
        });
    Answer ok = punch(
        R"({"client_ip": "1.2.3.4", "client_port": "5000", "client_nat": "symmetric", "session_token": ""})");
    EXPECT_EQ(ok.status, 200);
    // The fields from the handler are merged with "ok", the session token and the key. The token
    // was sent as an empty string and comes back empty: only a missing one is replaced.
    EXPECT_EQ(ok.body, (Json{{"mac_ip", "5.6.7.8"},
                             {"mac_port", 4242},
                             {"ok", true},
                             {"session_token", ""},
                             {"p2p_key", "S0VZ"}}));
    EXPECT_EQ(seen->ip, "1.2.3.4");
    // The port was sent as the text "5000" and reaches the handler as a number.
    EXPECT_EQ(seen->port, 5000);
    EXPECT_EQ(seen->nat, "symmetric");

    Answer defaults = punch(R"({"client_ip": "1.2.3.4", "client_port": 6000})");
    // The request names neither a NAT type nor a token. The first becomes "cone" and the second a
    // new value of 32 characters, which must be the same for the handler and for the client, as
    // both sides need it.
    EXPECT_EQ(seen->nat, "cone");
    EXPECT_EQ(seen->token.size(), 32u);
    EXPECT_EQ(defaults.body["session_token"], seen->token);
    EXPECT_EQ(punch(R"({"client_ip": "1.2.3.4", "client_port": 7})").status, 503);
}

TEST_F(ZervaRouterFrontDoor, MCPGate) {
    // A real loopback peer of this test's own user: the gateway asks the kernel whose socket it is.
    LoopbackPair peer;
    ASSERT_TRUE(peer.connect());
    // Builds a call without a token that looks like it came over the open loopback connection.
    // Both ports must be those of the real pair, because the gateway uses them to find the
    // socket's owner. The remote address can be changed to play a caller from elsewhere.
    auto post = [&peer](HTTPHeaderMap headers, std::optional<std::string> remote = "127.0.0.1") {
        HTTPRequestData made = request("POST", "/api/mcp", std::move(headers),
                                       R"({"jsonrpc":"2.0","id":1,"method":"ping"})", std::move(remote));
        made.remotePort = peer.clientPort;
        made.localPort = peer.listenerPort;
        return made;
    };
    // While the server is off the answer is 403 even with a valid token, for GET as well as POST,
    // so being switched off comes before any question of who is asking.
    exposeMCP(false, false);
    for (const char* method : {"GET", "POST"}) {
        Answer off = send(request(method, "/api/mcp", bearer()));
        EXPECT_EQ(off.status, 403) << method;
        EXPECT_EQ(
            off.body,
            (Json{{"jsonrpc", "2.0"},
                  {"error",
                   {{"code", -32001},
                    {"message",
                     "Zerva MCP Server 未启用，请在 Zerva「MCP 工具」面板开启；只用 zervad 时，带配对令牌 "
                     "POST /api/mcp/server-expose {\"enabled\": true}"}}}}));
    }

    exposeMCP(true, false);
    Answer local = send(post({}));
    EXPECT_EQ(local.status, 200);
    EXPECT_EQ(local.body, (Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", Json::object()}}));
    // An empty forwarding header counts as absent. One with a value would mark the call as passed
    // on by a proxy, as the first refusals below show.
    EXPECT_EQ(send(post({{"x-real-ip", ""}})).status, 200);
    EXPECT_EQ(send(post({{"Host", "localhost:18787"}})).status, 200);
    // Any address of the loopback range will do, an IPv6 address may stand in brackets with a
    // port, and the name is compared without regard to case.
    for (const char* host : {"127.0.0.2", "[::1]:18787", "LOCALHOST"})
        EXPECT_EQ(send(post({{"Host", host}})).status, 200) << host;
    EXPECT_EQ(send(post({{"Origin", ""}})).status, 200);

    // The admission step refuses a page's origin and a name no address is (403) before the route refuses
    // what is no program on this machine (401).
    const std::string unauthorized = "Unauthorized: missing or invalid pairing token";
    const std::string crossOrigin = "Forbidden: a request from another origin needs the pairing token";
    const std::string rebound = "Forbidden: the gateway does not answer to this Host";
    struct Refused {
        HTTPHeaderMap headers;
        std::optional<std::string> remote;
        int status;
        std::string message;
    };
    const Refused refusals[] = {
        {{{"x-forwarded-for", "203.0.113.9"}}, "127.0.0.1", 401, unauthorized},
        {{{"cf-connecting-ip", "203.0.113.9"}}, "127.0.0.1", 401, unauthorized},
        {{{"Origin", "http://evil.example"}}, "127.0.0.1", 403, crossOrigin},
        {{{"Host", "rebind.evil.example:18787"}}, "127.0.0.1", 403, rebound},
        {{{"Origin", "null"}}, "127.0.0.1", 403, crossOrigin},
        {{{"Host", "192.168.1.20:18787"}}, "127.0.0.1", 401, unauthorized},
        // Any LAN host can answer mDNS for a .local name: only the machine's own passes.
        {{{"Host", "not-this-machine.local"}}, "127.0.0.1", 403, rebound},
        {{{"Host", "127.0.0.1.evil.example"}}, "127.0.0.1", 403, rebound},
        {{{"Host", "[::2]:18787"}}, "127.0.0.1", 401, unauthorized},
        {{{"Host", "localhost:x"}}, "127.0.0.1", 403, rebound},
        {{}, "192.168.1.20", 401, unauthorized},
    };
    for (const Refused& r : refusals) {
        Answer a = send(post(r.headers, r.remote));
        EXPECT_EQ(a.status, r.status) << r.remote.value_or("") << " " << Json(r.headers).dump();
        EXPECT_EQ(a.body["error"]["message"], r.message);
    }
    // The same signs of a proxy, a foreign origin and a foreign Host as above, now with the token.
    // It outweighs them all, since these rules only decide who may come in without one.
    HTTPHeaderMap tunnelled = bearer();
    tunnelled["cf-connecting-ip"] = "203.0.113.9";
    EXPECT_EQ(send(post(tunnelled)).status, 200);
    HTTPHeaderMap page = bearer();
    page["Origin"] = "http://evil.example";
    page["Host"] = "rebind.evil.example";
    EXPECT_EQ(send(post(page)).status, 200);

    // Without the connection's ports there is no socket to ask about: refused.
    HTTPRequestData portless = post({});
    portless.remotePort.reset();
    EXPECT_EQ(send(portless).status, 401);

    // With requireAuth on, being a program on this machine is no longer enough. The call that
    // succeeded above is refused until it brings the token.
    exposeMCP(true, true);
    EXPECT_EQ(send(post({})).status, 401);
    EXPECT_EQ(send(post(bearer())).status, 200);
    // The path must match exactly: with a slash at the end it is a different one, and even a token
    // gives 404.
    EXPECT_EQ(send(request("POST", "/api/mcp/", bearer())).status, 404);
}

TEST_F(ZervaRouterFrontDoor, MCPEndpointMethods) {
    exposeMCP(true, true);
    Answer status = send(request("GET", "/api/mcp", bearer()));
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.body["service"], "Zerva MCP Server");
    EXPECT_EQ(status.body["protocolVersion"], "2024-11-05");
    EXPECT_EQ(status.body["expose"]["require_auth"], true);
    // The test sets no list of tools, so this also fixes the default: all of them are exposed.
    EXPECT_EQ(status.body["expose"]["exposed_tools"], Json(ZervaMCPServerExposeConfig::allToolNames()));

    // The message has no id and so expects no result. It is accepted with 202 and a plain body
    // instead of a JSON-RPC answer.
    Answer notification =
        send(request("POST", "/api/mcp", bearer(), R"({"method":"notifications/initialized"})"));
    EXPECT_EQ(notification.status, 202);
    EXPECT_EQ(notification.body, (Json{{"ok", true}}));
    // A batch is valid JSON, refused as a request; the others do not parse as a message.
    const std::pair<const char*, int> refusals[] = {
        {"", -32700}, {"[{}]", -32600}, {"{broken", -32700}, {"7", -32700}};
    for (const auto& [body, code] : refusals) {
        Answer bad = send(request("POST", "/api/mcp", bearer(), body));
        EXPECT_EQ(bad.status, 400) << body;
        EXPECT_EQ(bad.body["error"]["code"], code) << body;
        // The key is left out altogether, not set to null.
        EXPECT_FALSE(bad.body.contains("id"));
    }
    // The path exists but not for this method, so the answer is 405, unlike the ticket route,
    // where a wrong method gives 404.
    EXPECT_EQ(send(request("PUT", "/api/mcp", bearer())).status, 405);
}

TEST_F(ZervaRouterFrontDoor, BuildsItsOwnCollaboratorsAndOneMCPServer) {
    // The folders differ on purpose in this check: spaces live under the data root, while account
    // sync and usage costs sit beside the configuration.
    EXPECT_EQ(router->spaceOrchestrator()->baseDirectory(), home.dataRoot());
    EXPECT_EQ(router->accountSyncStore()->baseDirectory(), configStore->baseDirectory());
    EXPECT_EQ(router->usageTracker()->baseDirectory(), configStore->baseDirectory());
    // Building the tracker must not write anything. A file here would mean that merely starting
    // the router leaves traces on disk.
    EXPECT_FALSE(std::filesystem::exists(configStore->baseDirectory() / "usage_costs.json"));
    // The pointers themselves are compared, so a second server with equal settings would fail.
    auto first = router->mcpServer();
    EXPECT_EQ(first, router->mcpServer());
}

TEST_F(ZervaRouterFrontDoor, CoordinatorSeesTheCurrentMCPServers) {
    // An assertion and not an expectation, because the next lines call the provider and cannot go
    // on without one.
    ASSERT_TRUE(coordinator->mcpServersProvider);
    EXPECT_TRUE(coordinator->mcpServersProvider().empty());
    ZervaMCPServerConfig server;
    server.id = "fs";
    server.name = "files";
    configure([&](ZervaConfig& c) { c.mcpServers = {server}; });
    // The provider is asked again after the change and must see the new server, so it has to read
    // the store on each call and not keep a list from its creation.
    std::vector<ZervaMCPServerConfig> seen = coordinator->mcpServersProvider();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, "fs");
    // The provider holds the store, not the router.
    std::weak_ptr<ZervaRouter> weak = router;
    // Gives up the fixture's router; nothing after this line may use it. If the provider owned the
    // router, the weak pointer would not expire. The last call shows that the provider still works
    // without it.
    router.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(coordinator->mcpServersProvider().size(), 1u);
}

// Eight threads ask for 50 tickets each and redeem every one at once, so the sum must be 400. A
// ticket that is lost or overwritten by another thread lowers it.
TEST_F(ZervaRouterFrontDoor, AnswersConcurrentRequests) {
    std::vector<std::thread> threads;
    // Atomic because the threads add to it at the same time. They only count, and the result is
    // judged once they are done.
    std::atomic<int> tickets{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 50; ++j) {
                Answer a = answerOf(router->handleHTTP(request("POST", "/api/auth/ws-ticket", bearer())));
                if (a.status == 200 &&
                    router->consumeWSTicket(a.body["ticket"].get<std::string>(), {}, nullptr).valid)
                    ++tickets;
            }
        });
    }
    // The threads use the counter and the router by reference, so they must end before the total
    // is read and before these go out of scope.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(tickets.load(), 400);
}

// What the server may answer on a connection's own I/O thread: only what blocks on nothing.
TEST_F(ZervaRouterFrontDoor, QuickRequestsAndMessagesAreTheOnesThatBlockOnNothing) {
    EXPECT_TRUE(router->answersAtOnce(request("GET", "/health")));
    // Only the exact path is quick. The health route behind an agent prefix is left to the slower
    // way, as is a longer path that merely begins with it.
    for (const char* target : {"/api/sessions", "/a/claude/health", "/health/x"})
        EXPECT_FALSE(router->answersAtOnce(request("GET", target))) << target;
    EXPECT_FALSE(router->answersAtOnce(request("POST", "/health")));

    // The method name decides, not whether an answer is due: "session.create" is slow even without
    // an id. Texts that are no valid request and unknown methods are quick, since there is nothing
    // to run for them.
    struct Case {
        std::string text;
        bool quick;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"approval.resolve","params":{}})", true},
        {R"({"jsonrpc":"2.0","id":1,"method":"question.respond"})", true},
        {R"({"jsonrpc":"2.0","id":1,"method":"no.such.method"})", true},
        {"not json", true},
        {R"({"id":1})", true},
        {R"({"jsonrpc":"2.0","id":1,"method":"prompt.submit","params":{}})", false},
        {R"({"method":"session.create"})", false},
        {R"({"method":"session.resume"})", false},
        {R"({"method":"session.fork"})", false},
        {R"({"method":"session.interrupt"})", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(router->messageAnswersAtOnce(c.text), c.quick) << c.text;
}
