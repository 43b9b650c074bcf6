// The agent update routes: the settings rules and their order, gateway selection and addition (refusing
// ssh words that could act as options), the model selection, their log lines and the settings broadcast.
#include "ChannelSink.hpp"
#include "RouterFixture.hpp"
#include "core/discovery/SSHTargetSpec.hpp"

#include <mutex>

using namespace zerva;
using namespace zerva::testing;

namespace {

using TransportKind = RemoteTargetProfile::TransportKind;

// Starts each test with three profiles in the store: two enabled ones of different kinds and a
// native one. codex is the default, so a post that names no agent lands there. The tests post a
// change and then compare the answer, the stored profile, the log and the sockets' messages.
class AgentUpdates : public RouterTest {
protected:
    AgentUpdates() {
        configure([](ZervaConfig& c) {
            AgentProfile claude("claude", AgentKind::claudeCode);
            claude.displayName = "Claude Code";
            claude.enabled = true;
            AgentProfile codex("codex", AgentKind::codex);
            codex.displayName = "Codex";
            codex.enabled = true;
            AgentProfile native("pylon-agent", AgentKind::pylonNative);
            native.displayName = "Native";
            native.defaultModel = "gpt-4o";
            c.agents = {claude, codex, native};
            c.defaultAgentID = "codex";
        });
    }

    Answer post(const std::string& target, const Json& body, HTTPHeaderMap headers = {}) {
        headers.merge(bearer());
        return send(request("POST", target, headers, body.dump()));
    }
    // Reads the profile back from the store, so a test sees what was saved and not only what the
    // answer claims. An unknown id records a failure and yields an empty profile, which lets the
    // test run on to its other checks.
    AgentProfile stored(const std::string& id) {
        for (const AgentProfile& p : configStore->current().agents)
            if (p.id == id) return p;
        ADD_FAILURE() << "no profile " << id;
        return {};
    }
};

} // namespace

TEST_F(AgentUpdates, SettingsRulesApplyInTheirOrder) {
    struct Case {
        const char* name;
        std::string agentID;
        Json settings;
        bool autoApprove;
        std::map<std::string, std::string> runtime;
    };
    // Traced for claude: " TRUE " is trimmed, read without regard to case, and sets the matching
    // permission mode. When both keys arrive, permission_mode is applied after auto_approve, so
    // "default" turns approval off again and rewrites auto_approve to "false". A blank value reads
    // as false and is not kept. For codex, permission_mode is only a stored value: no auto_approve
    // entry appears beside it.
    const std::vector<Case> cases = {
        {"auto in capitals",
         "claude",
         {{"auto_approve", " TRUE "}},
         true,
         {{"auto_approve", "TRUE"}, {"permission_mode", "bypassPermissions"}}},
        {"permission mode last",
         "claude",
         {{"permission_mode", "default"}, {"auto_approve", "true"}},
         false,
         {{"auto_approve", "false"}, {"permission_mode", "default"}}},
        {"blank auto", "claude", {{"auto_approve", " "}}, false, {{"permission_mode", "default"}}},
        {"mode elsewhere",
         "codex",
         {{"permission_mode", "bypassPermissions"}},
         true,
         {{"permission_mode", "bypassPermissions"}}},
        {"unknown preset", "pylon-agent", {{"provider_preset", "nope"}}, true, {{"provider_preset", "nope"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure([&](ZervaConfig& config) {
            // The cases share one store, so what the last one left must go first; otherwise its
            // permission_mode would show up in the next map. Approval starts as true, so a false
            // found afterwards comes from the request.
            for (AgentProfile& p : config.agents) {
                p.runtimeSettings.clear();
                p.autoApprove = true;
            }
        });
        Answer answer = post("/api/agent/settings", {{"agent_id", c.agentID}, {"settings", c.settings}});
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body["agent_id"], c.agentID);
        AgentProfile p = stored(c.agentID);
        EXPECT_EQ(p.autoApprove, c.autoApprove);
        // Compares the whole map, so an extra entry fails just as a missing one does.
        EXPECT_EQ(p.runtimeSettings, c.runtime);
    }
    // A fresh profile of the same kind supplies the default endpoint. The unknown preset was
    // stored as a plain setting but replaced nothing.
    EXPECT_EQ(stored("pylon-agent").endpointURL, AgentProfile("x", AgentKind::pylonNative).endpointURL);
}

TEST_F(AgentUpdates, NativePresetReplacesEndpointAndModels) {
    Answer answer = post("/a/pylon-agent/api/agent/settings",
                         {{"agent_id", "codex"}, {"settings", {{"provider_preset", "Ollama"}}}});
    // The path names pylon-agent and the body codex. If the body won, the preset would go to an
    // agent of another kind.
    EXPECT_EQ(answer.body["agent_id"], "pylon-agent"); // the route agent wins over the body
    AgentProfile p = stored("pylon-agent");
    EXPECT_EQ(p.endpointURL, "http://127.0.0.1:11434/v1");
    EXPECT_EQ(p.availableModels,
              (std::vector<std::string>{"qwen2.5-coder:14b", "llama3.3:latest", "deepseek-r1:14b"}));
    // The preset's first model becomes the default and replaces the gpt-4o set up by the fixture.
    // Keeping the old one would leave a default that the new list does not offer.
    EXPECT_EQ(p.defaultModel, "qwen2.5-coder:14b");
    EXPECT_EQ(p.runtimeSettings.at("provider_preset"), "Ollama");
}

TEST_F(AgentUpdates, SettingsLogAndBroadcastReachOnlyTheAgentsSocketsAndHideTheKey) {
    auto mine = std::make_shared<ChannelSink>("A");
    auto anyAgent = std::make_shared<ChannelSink>("B");
    auto other = std::make_shared<ChannelSink>("C");
    // Registered in capitals, yet it receives messages for claude. The second sink names no agent
    // and hears the change too, while the codex one must stay silent.
    router->registerWebSocket(mine, "CLAUDE", std::nullopt);
    router->registerWebSocket(anyAgent, std::nullopt, std::nullopt);
    router->registerWebSocket(other, "codex", std::nullopt);
    // Registration logs and sends a first snapshot of its own; only the change's traffic counts here.
    for (const auto& sink : {mine, anyAgent, other})
        sink->clear();
    clearLogs();

    Answer answer =
        post("/api/agent/settings?agent=claude",
             {{"settings", {{"model_hint", " b "}, {"api_key", "sk-never-shown"}, {"a-b", "x"}}}});
    EXPECT_EQ(answer.status, 200);
    // The key has to reach the store, as the agent needs it. It is held back only from the answer,
    // the log and the broadcast.
    EXPECT_EQ(stored("claude").runtimeSettings.at("api_key"), "sk-never-shown");
    EXPECT_FALSE(answer.body["runtime_settings"].contains("api_key"));
    EXPECT_EQ(answer.body["runtime_settings"]["model_hint"], "b");

    auto entries = logged();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, "Claude Code");
    // The log lists the settings in key order and shows the value as it was sent, spaces included,
    // while the answer above has the trimmed "b". The api_key entry is left out entirely, name and
    // value.
    EXPECT_EQ(entries[0].message, "已同步专属设置：a-b=x, model_hint= b ");

    for (const auto& sink : {mine, anyAgent}) {
        auto sent = sink->sent();
        // Exactly one message for the whole request, although three settings changed.
        ASSERT_EQ(sent.size(), 1u) << sink->connectionID();
        EXPECT_EQ(sent[0]["params"]["type"], "settings.changed");
        EXPECT_EQ(sent[0]["params"]["payload"]["agent_id"], "claude");
        EXPECT_EQ(sent[0].dump().find("sk-never-shown"), std::string::npos);
    }
    EXPECT_TRUE(other->sent().empty());
}

TEST_F(AgentUpdates, UnusableSettingsChangeNothing) {
    auto sink = std::make_shared<ChannelSink>("A");
    router->registerWebSocket(sink, std::nullopt, std::nullopt);
    sink->clear();
    clearLogs();
    // A copy of the whole configuration, compared at the end, so a change to an agent the request
    // did not name would be noticed too.
    const ZervaConfig before = configStore->current();
    // In the first body one value is a number. That spoils the whole set, so the usable
    // auto_approve beside it is not applied either. The others hold a list instead of an object,
    // no JSON at all, and an empty object.
    for (const std::string body : {R"({"agent_id":"claude","settings":{"auto_approve":"false","n":1}})",
                                   R"({"settings":[]})", "not json", R"({"settings":{}})"}) {
        Answer answer = send(request("POST", "/api/agent/settings", bearer(), body));
        // Unusable input is still answered with success. A client cannot tell from the status that
        // nothing was saved.
        EXPECT_EQ(answer.status, 200) << body;
        EXPECT_EQ(answer.body["ok"], true);
    }
    EXPECT_EQ(configStore->current(), before);
    EXPECT_TRUE(logged().empty());
    EXPECT_TRUE(sink->sent().empty());
}

TEST_F(AgentUpdates, GatewayAdditionAndSelection) {
    struct Case {
        const char* name;
        Json body;
        std::string active;
        std::vector<std::string> storedIDs;
        std::string logLabel;
    };
    const std::vector<Case> cases = {
        {"hermes with trailing slash",
         {{"add_target", {{"endpoint", " http://gw.lan:8642/ "}, {"transport", "hermesHTTP"}}}},
         "hermes:http://gw.lan:8642",
         {"hermes:http://gw.lan:8642"},
         "gw.lan"},
        {"known id is not appended twice",
         {{"add_target", {{"endpoint", "http://gw.lan:8642"}, {"transport", "hermesHTTP"}, {"label", "X"}}}},
         "hermes:http://gw.lan:8642",
         {"hermes:http://gw.lan:8642"},
         "gw.lan"},
        {"local transport reads as ssh, target id wins",
         {{"target_id", " local "},
          {"add_target",
           {{"endpoint", "ssh://dev @box:2222"},
            {"transport", "local"},
            {"label", "Box"},
            {"default_cwd", " /srv "}}}},
         "local",
         {"hermes:http://gw.lan:8642", "ssh:dev@box:2222"},
         ""},
        {"select by id",
         {{"target_id", "ssh:dev@box:2222"}},
         "ssh:dev@box:2222",
         {"hermes:http://gw.lan:8642", "ssh:dev@box:2222"},
         "Box"},
        {"unknown id keeps the selection",
         {{"target_id", "nope"}},
         "ssh:dev@box:2222",
         {"hermes:http://gw.lan:8642", "ssh:dev@box:2222"},
         "Box"},
    };
    // Bound to codex, the agent these posts reach, so its message count follows the number of
    // posts.
    auto sink = std::make_shared<ChannelSink>("A");
    router->registerWebSocket(sink, "codex", std::nullopt);
    sink->clear();
    clearLogs();
    size_t index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answer answer = post("/api/agent/gateways/select", c.body); // the default agent, codex
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body.size(), 5u);
        EXPECT_EQ(answer.body["active_remote_target_id"], c.active);
        EXPECT_EQ(answer.body["active_remote_target"]["id"], c.active);
        std::vector<std::string> storedIDs;
        for (const auto& t : stored("codex").remoteTargets)
            storedIDs.push_back(t.id);
        EXPECT_EQ(storedIDs, c.storedIDs);
        auto entries = logged();
        // Each post adds one log line and one message, even the last, whose unknown id leaves the
        // selection as it was.
        ASSERT_EQ(entries.size(), index + 1);
        EXPECT_EQ(entries.back().source, "Codex");
        // An empty logLabel marks the case that selects "local". Its label is not part of the test
        // data, so it is taken from the answer and the log must agree with it.
        std::string label =
            c.logLabel.empty() ? answer.body["active_remote_target"]["label"].get<std::string>() : c.logLabel;
        EXPECT_EQ(entries.back().message, "网关节点切换为：" + label);
        EXPECT_EQ(sink->sent().size(), index + 1);
        ++index;
    }
    // The box was added second, so it is at index 1. Its spec has been split into user, host and
    // port, and the working directory is trimmed.
    RemoteTargetProfile box = stored("codex").remoteTargets.at(1);
    EXPECT_EQ(box.label, "Box");
    EXPECT_EQ(box.sshHost, "box");
    EXPECT_EQ(box.sshUser, "dev");
    EXPECT_EQ(box.sshPort, 2222);
    EXPECT_EQ(box.defaultCwd, "/srv");
    EXPECT_EQ(box.source, "手动添加");
}

TEST_F(AgentUpdates, GatewayRefusesSSHWordsThatCouldBeOptions) {
    // ssh takes a word that begins with a dash as an option, and -oProxyCommand would run a
    // command. So a dash is refused at the start of the spec, behind the scheme, and at the start
    // of the host. Spaces, tabs, line breaks, control characters and the wide space U+3000 are
    // refused inside user or host. "@:22" leaves no host at all.
    for (const std::string endpoint :
         {"-oProxyCommand=touch /tmp/x", "ssh://-oProxyCommand=x", "-l root@box", "dev@-box", "dev@box -p1",
          "de v@box", "dev@bo\tx", "dev@box\x01", "d\nev@box", "dev@box\xe3\x80\x80x", "@:22"}) {
        SCOPED_TRACE(endpoint);
        Answer answer = post("/api/agent/gateways/select",
                             {{"agent_id", "claude"}, {"add_target", {{"endpoint", endpoint}}}});
        // The refusal does not show in the status. It shows in the selection staying "local" and
        // in nothing being stored.
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body["active_remote_target_id"], "local");
        EXPECT_TRUE(stored("claude").remoteTargets.empty());
    }
}

TEST_F(AgentUpdates, SSHSpecsParse) {
    struct Case {
        std::string spec;
        // No endpoint means that the spec must not parse. The other fields are then not looked at.
        std::optional<std::string> endpoint, user, host;
        std::optional<int64_t> port;
    };
    // The spec is split at the first @, so a@b@c:022 has user a and host b@c. Its port is read as
    // a number and the endpoint is rebuilt from the parts, which turns 022 into 22. In " @host:x"
    // the empty user counts as none, and x is no number, so it stays part of the host. Without a
    // host there is no target, whatever user or port is given.
    const std::vector<Case> cases = {
        {" ssh://me@host:22 ", "me@host:22", "me", "host", 22},
        {"host", "host", std::nullopt, "host", std::nullopt},
        {" @host:x", "host:x", std::nullopt, "host:x", std::nullopt},
        {"a@b@c:022", "a@b@c:22", "a", "b@c", 22},
        {"  ", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"me@:22", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        auto target = parseSSHTargetSpec(c.spec, "src");
        ASSERT_EQ(target.has_value(), c.endpoint.has_value());
        // The assertion has shown that a failure was expected, and there is no target left to
        // examine.
        if (!target) continue;
        EXPECT_EQ(target->endpoint, *c.endpoint);
        EXPECT_EQ(target->id, "ssh:" + *c.endpoint);
        EXPECT_EQ(target->label, *c.endpoint);
        EXPECT_EQ(target->sshUser, c.user);
        EXPECT_EQ(target->sshHost, c.host);
        EXPECT_EQ(target->sshPort, c.port);
        EXPECT_EQ(target->transport, TransportKind::ssh);
        EXPECT_EQ(target->source, "src");
    }
}

TEST_F(AgentUpdates, ModelSelection) {
    // The provider names the agent and, being its own id, is not stored.
    Answer own = post("/api/model/set", {{"provider", " claude "}});
    // The provider is trimmed before it is compared with the agent ids. No model was sent, so the
    // answer carries an empty one.
    EXPECT_EQ(own.body, (Json{{"ok", true}, {"provider", "claude"}, {"model", ""}}));
    EXPECT_TRUE(stored("claude").runtimeSettings.empty());
    ASSERT_EQ(logged().size(), 1u);
    EXPECT_EQ(logged()[0].source, "Claude Code");
    // The gap before the bracket is where the model would stand.
    EXPECT_EQ(logged()[0].message, "默认模型已切换为 （claude）");

    // The header picks the agent here, which leaves the provider free to be a real one. It differs
    // from the id codex and is therefore stored.
    Answer routed =
        post("/api/model/set", {{"model", " o3 "}, {"provider", "openai"}}, {{"x-zerva-agent", "codex"}});
    EXPECT_EQ(routed.body, (Json{{"ok", true}, {"provider", "openai"}, {"model", "o3"}}));
    EXPECT_EQ(stored("codex").defaultModel, "o3");
    EXPECT_EQ(stored("codex").runtimeSettings.at("provider"), "openai");
    EXPECT_EQ(logged().back().message, "默认模型已切换为 o3（openai）");

    Answer nothing = post("/api/model/set", Json::object());
    // With an empty body the default agent answers. The provider is its id and the model is empty,
    // although openai and o3 were stored just before: this answer reflects the request, not the
    // store.
    EXPECT_EQ(nothing.body, (Json{{"ok", true}, {"provider", "codex"}, {"model", ""}}));
    // Nothing was selected, so no third line is logged.
    EXPECT_EQ(logged().size(), 2u);
}
