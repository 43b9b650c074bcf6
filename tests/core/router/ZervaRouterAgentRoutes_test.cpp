// The read-only agent routes: manifest listing and gateway discovery, descriptors without secrets, model
// options, settings and gateways views, and the enrichment of Hermes targets with saved tokens.
#include "RouterFixture.hpp"
#include "core/discovery/HermesSavedCredentials.hpp"

namespace zerva {
// Hands straight through to ZervaRouter::enrichRemoteTargets, so a test can read the tokens that
// were filled in. The routes' answers leave tokens out and could not show them.
struct AgentRoutesTestAccess {
    static std::vector<RemoteTargetProfile> enrich(const std::vector<RemoteTargetProfile>& targets,
                                                   const HermesSavedCredentials& creds) {
        return ZervaRouter::enrichRemoteTargets(targets, creds);
    }
};
} // namespace zerva

using namespace zerva;
using namespace zerva::testing;

namespace {

using TransportKind = RemoteTargetProfile::TransportKind;

RemoteTargetProfile target(std::string id, TransportKind transport, std::string endpoint) {
    // The label is built from t.id because id has been moved from by that point. Its prefix keeps
    // label and id apart, so an answer that mixes them up fails the comparison.
    RemoteTargetProfile t;
    t.id = std::move(id);
    t.label = "L-" + t.id;
    t.transport = transport;
    t.endpoint = std::move(endpoint);
    t.source = "test";
    return t;
}

AgentProfile agent(std::string id, AgentKind kind, bool enabled,
                   std::vector<RemoteTargetProfile> targets = {}) {
    AgentProfile p(std::move(id), kind);
    p.enabled = enabled;
    p.remoteTargets = std::move(targets);
    return p;
}

class AgentRoutes : public RouterTest {
protected:
    // Adds the bearer headers to the ones passed in, so these tests are about what the routes
    // answer and not about authorisation.
    Answer get(const std::string& target, HTTPHeaderMap headers = {}) {
        headers.merge(bearer());
        return send(request("GET", target, headers));
    }
};

// Keeps the order of the list, so comparing the result checks order as well as content. An entry
// without the key makes at() throw, which fails the test instead of shortening the list.
std::vector<std::string> ids(const Json& list, const char* key = "id") {
    std::vector<std::string> out;
    for (const Json& item : list)
        out.push_back(item.at(key).get<std::string>());
    return out;
}

} // namespace

TEST_F(AgentRoutes, ManifestListsAgentsAndDiscoversEachGatewayOnce) {
    configure([](ZervaConfig& c) {
        // With the built-in agent switched off, native-off drops out of the manifest, while h2 and
        // c2 stay although they are disabled too. native-on is of the same kind as native-off but
        // enabled, and stays.
        c.enableBuiltInAgentAndChatUI = false;
        c.agents = {
            agent("native-off", AgentKind::pylonNative, false),
            agent("h1", AgentKind::hermes, true,
                  {target("local", TransportKind::local, ""),
                   target("hermes:a", TransportKind::hermesHTTP, "HTTP://Gw.example:8642/")}),
            // Same kind, same address up to case and slashes: nothing new.
            agent("h2", AgentKind::hermes, false,
                  {target("hermes:b", TransportKind::hermesHTTP, "http://gw.example:8642")}),
            // Another kind with the same address: a second gateway.
            agent("c1", AgentKind::codex, true,
                  {target("ssh:x", TransportKind::ssh, "http://gw.example:8642"),
                   target("ssh:EMPTY", TransportKind::ssh, "/")}),
            agent("c2", AgentKind::codex, false, {target("ssh:empty", TransportKind::ssh, "")}),
            agent("native-on", AgentKind::pylonNative, true),
        };
        // Index 1 is h1 here. In the answer it moves to index 0, because native-off is left out.
        // One secret sits in the profile's own field and one among the runtime settings, as the
        // two could leak by different ways.
        c.agents[1].apiKey = "sk-profile-secret";
        c.agents[1].runtimeSettings = {{"api_key", "sk-runtime-secret"}, {"effort", "high"}};
    });
    Answer answer = get("/api/zerva/manifest");
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(ids(answer.body["agents"]), (std::vector<std::string>{"h1", "h2", "c1", "c2", "native-on"}));
    EXPECT_EQ(ids(answer.body["discovered_remote_gateways"]),
              (std::vector<std::string>{"hermes:a", "ssh:x", "ssh:EMPTY"}));
    // The first agent in list order owns a shared gateway, so neither h2 nor c2 appears here.
    EXPECT_EQ(ids(answer.body["discovered_remote_gateways"], "agent_id"),
              (std::vector<std::string>{"h1", "c1", "c1"}));
    EXPECT_EQ(answer.body["discovered_remote_gateways"][1]["kind"], "codex");

    const Json& h1 = answer.body["agents"][0];
    // Pins the number of fields, so a field added to the agent's description fails here until
    // someone has looked at whether it may be shown.
    EXPECT_EQ(h1.size(), 25u);
    EXPECT_EQ(ids(h1["remote_targets"]), (std::vector<std::string>{"local", "hermes:a"}));
    EXPECT_EQ(h1["runtime_settings"]["effort"], "high");
    EXPECT_FALSE(h1["runtime_settings"].contains("api_key"));
    // Searches the whole answer as text. Both planted keys contain the word "secret", so one
    // search finds either of them under whatever field it might turn up.
    const std::string text = answer.body.dump();
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;

    EXPECT_EQ(answer.body.size(), 13u); // no NAT or power provider
    EXPECT_EQ(answer.body["version"], "1.0.0");
    auto entries = logged();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, "Manifest");
    // The services counted are the enabled ones, h1, c1 and native-on, and not the five that are
    // listed. The gateways are counted after duplicates are removed.
    EXPECT_EQ(entries[0].message, "下发清单（3 个已启用服务，3 个远程网关）");
}

TEST_F(AgentRoutes, ManifestAddsProvidersOnlyWhenTheyAnswer) {
    bool reachable = false;
    // The lambda holds reachable by reference and is asked again for each manifest, so flipping
    // the flag below changes the next answer without a new registration.
    router->setNATStatusProvider([&]() -> std::optional<ZervaRouter::NATStatusReport> {
        if (!reachable) return std::nullopt;
        // The first member comes out as "endpoints" and the second as "nat_traversal". With
        // nullopt the endpoints key is missing altogether, not null or empty.
        return ZervaRouter::NATStatusReport{{"1.2.3.4:5"}, {{"state", "open"}}};
    });
    router->setPowerStatusProvider([] { return std::optional<Json>(Json{{"on_battery", false}}); });
    Answer without = get("/api/zerva/manifest");
    EXPECT_FALSE(without.body.contains("endpoints"));
    EXPECT_EQ(without.body["power"], (Json{{"on_battery", false}}));
    reachable = true;
    // The agent prefix in the path leads to the same manifest.
    Answer with = get("/a/codex/api/zerva/manifest");
    EXPECT_EQ(with.body["endpoints"], Json::array({"1.2.3.4:5"}));
    EXPECT_EQ(with.body["nat_traversal"], (Json{{"state", "open"}}));
}

TEST_F(AgentRoutes, EnrichmentFillsOnlyTokenlessHermesTargetsAndAnswersNeverShowTokens) {
    auto byID = target("hermes:1", TransportKind::hermesHTTP, "http://one/");
    auto byAddress = target("hermes:2", TransportKind::hermesHTTP, "/HTTP://Two:9/");
    auto own = target("hermes:3", TransportKind::hermesHTTP, "http://three");
    own.savedToken = "own";
    // Shares its address with hermes:1 and has an entry under its own id, so only its transport
    // can keep a token away from it.
    auto ssh = target("ssh:h", TransportKind::ssh, "http://one/");
    HermesSavedCredentials creds = {{"hermes:1", {"t1", "bearer"}},
                                    {"http://two:9", {"t2", "session_token"}},
                                    {"hermes:3", {"t3", "bearer"}},
                                    {"ssh:h", {"t4", "bearer"}}};
    auto out = AgentRoutesTestAccess::enrich({byID, byAddress, own, ssh}, creds);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].savedToken, "t1");
    EXPECT_EQ(out[1].savedToken, "t2");
    // The header mode comes from the same entry as the token. A token sent in the wrong kind of
    // header would be of no use.
    EXPECT_EQ(out[1].authHeaderMode, "session_token");
    EXPECT_EQ(out[2].savedToken, "own");
    EXPECT_EQ(out[3].savedToken, std::nullopt);
}

TEST_F(AgentRoutes, ModelOptionsAnswerAliasesAndTheRequestedTargetOnlyForThisAnswer) {
    configure([](ZervaConfig& c) {
        c.agents = {agent("codex", AgentKind::codex, true, {target("ssh:box", TransportKind::ssh, "box")})};
        c.agents[0].defaultModel = " gpt-5 ";
        c.agents[0].runtimeSettings = {{"provider", "openai"}, {"api_key", "sk-hidden"}};
    });
    // The agent id matches in spite of its capitals.
    Answer options = get("/api/model/options?agent=CODEX&target=ssh:box");
    ASSERT_EQ(options.status, 200);
    EXPECT_EQ(options.body.size(), 8u);
    EXPECT_EQ(options.body["provider"], "openai");
    // The selected model is trimmed, while the catalog entry below keeps the stored text with its
    // spaces.
    EXPECT_EQ(options.body["model"], "gpt-5");
    // A remote target is the whole primary catalog; the requested provider stays active.
    EXPECT_EQ(options.body["providers"],
              Json::parse(R"([{"slug": "ssh:box", "name": "L-ssh:box", "models": [" gpt-5 "],
        "base_url": "box", "source": "custom", "is_current": false}])"));
    EXPECT_EQ(options.body["active_remote_target_id"], "ssh:box");
    EXPECT_FALSE(options.body["runtime_settings"].contains("api_key"));
    EXPECT_EQ(get("/api/models?agent=CODEX&target=ssh:box").body, options.body);
    // Nothing was stored.
    EXPECT_EQ(get("/api/agent/settings?agent=codex").body["active_remote_target_id"], "local");
}

TEST_F(AgentRoutes, SettingsAndGatewaysViews) {
    configure([](ZervaConfig& c) {
        c.agents = {agent("hermes", AgentKind::hermes, true,
                          {target("hermes:g", TransportKind::hermesHTTP, "http://g"),
                           target("ssh:b", TransportKind::ssh, "b")})};
        // Names a target the profile does not have. The view answers "local" for it, so a client
        // is not pointed at a target missing from the list.
        c.agents[0].activeRemoteTargetID = "gone";
    });
    Answer settings = get("/api/agent/settings", {{"x-zerva-agent", "hermes"}});
    EXPECT_EQ(settings.body.size(), 7u);
    EXPECT_EQ(settings.body["agent_id"], "hermes");
    EXPECT_EQ(settings.body["active_remote_target_id"], "local");
    // "local" is put in front although the profile stores only the other two.
    EXPECT_EQ(ids(settings.body["remote_targets"]), (std::vector<std::string>{"local", "hermes:g", "ssh:b"}));

    // The target in the query counts as active for this answer, ahead of the stored "gone".
    Answer gateways = get("/api/agent/gateways?agent=hermes&target=ssh:b");
    EXPECT_EQ(gateways.body.size(), 5u);
    EXPECT_EQ(gateways.body["active_remote_target_id"], "ssh:b");
    EXPECT_EQ(gateways.body["active_remote_target"]["endpoint"], "b");
    EXPECT_EQ(gateways.body["active_remote_target"]["label"], "L-ssh:b");
}

TEST_F(AgentRoutes, OtherMethodsPassDownTheChain) {
    // These paths exist for GET. With POST they end in a 404, as an unknown path would, and not in
    // a 405.
    for (const char* path : {"/api/zerva/manifest", "/api/agent/gateways", "/api/model/options"}) {
        Answer answer = send(request("POST", path, bearer()));
        EXPECT_EQ(answer.status, 404) << path;
    }
    // The reverse case: this path takes a POST, so reading it finds nothing.
    EXPECT_EQ(send(request("GET", "/api/model/set", bearer())).status, 404);
}
