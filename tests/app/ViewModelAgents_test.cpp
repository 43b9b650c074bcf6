// Agent profile operations (the configuration file each leaves and what the phones hear) and the agents'
// connectivity test (its outcomes, time limit and spacing).
#include "app/support/ChatTurnScripts.hpp"
#include "core/adapters/AgentManifestRegistry.hpp"
#include "platform/Text.hpp"

#include <fstream>

namespace zerva::test {
namespace {

using E = AgentTurnEvent;

// These tests compare up to three views of one change: the view model in memory, config.json as
// read by a separate ConfigStore, and the events the phones received.
class ViewModelAgents : public ChatTest {
protected:
    // The agent as config.json holds it now.
    std::optional<AgentProfile> onDisk(const std::string& id) const {
        // A new ConfigStore is built for each lookup, so the answer comes from what was saved and
        // not from the view model's own copy. An unknown id gives nullopt, which is how the tests
        // below see a deletion.
        for (const AgentProfile& agent : ConfigStore().current().agents)
            if (agent.id == id) return agent;
        return std::nullopt;
    }
    std::vector<Json> agentsUpdated() const { return phoneEvents("agents.updated"); }
};

TEST_F(ViewModelAgents, EnablingMovesTheDefaultOnlyOffADisabledOneAndTellsThePhones) {
    vm().setAgentEnabled("claude-code", true); // the default (codex) is enabled: it stays
    EXPECT_TRUE(onDisk("claude-code")->enabled);
    EXPECT_EQ(ConfigStore().current().defaultAgentID, "codex");
    vm().setAgentEnabled("codex", false); // switching the default off keeps it the default
    EXPECT_EQ(ConfigStore().current().defaultAgentID, "codex");
    // claude-code is already enabled at this point, yet the default goes to hermes: it moves to
    // the agent being enabled, and it moves because the current default, codex, is disabled.
    vm().setAgentEnabled("hermes", true);
    EXPECT_EQ(ConfigStore().current().defaultAgentID, "hermes");
    EXPECT_EQ(vm().config().defaultAgentID, "hermes");
    // The whole list is compared, so order counts, and the move of the default to hermes must add
    // no event of its own.
    EXPECT_EQ(agentsUpdated(),
              (std::vector<Json>{{{"agent_id", "claude-code"}, {"enabled", true}, {"action", "toggled"}},
                                 {{"agent_id", "codex"}, {"enabled", false}, {"action", "toggled"}},
                                 {{"agent_id", "hermes"}, {"enabled", true}, {"action", "toggled"}}}));
}

TEST_F(ViewModelAgents, DefaultModelAndProfileEditsSendSettingsOnlyToTheirAgentsSockets) {
    auto otherAgentsPhone = std::make_shared<RecordingSink>("2B0C7D5E-1111-4C1E-9E55-2B7E3F1D7A10");
    vm().router()->registerWebSocket(otherAgentsPhone, std::string("hermes"), std::nullopt);
    // Registering sends each socket its agent's settings once; count what follows.
    const size_t greeted = otherAgentsPhone->sent().size();
    // Leaves out the greeting described above. Erasing begin() needs a non-empty vector, so the
    // greeting must have been recorded before this is called.
    auto settingsSent = [&] {
        std::vector<Json> sent = phoneEvents("settings.changed");
        sent.erase(sent.begin());
        return sent;
    };
    // A model name of nothing but spaces is ignored, so no settings go out.
    vm().setAgentDefaultModel("codex", "   ");
    EXPECT_TRUE(settingsSent().empty());

    const std::vector<std::string> before = onDisk("codex")->availableModels;
    // The name is trimmed to "m1" before it is stored. The second call then repeats the same
    // model, which must not add a second entry to availableModels.
    vm().setAgentDefaultModel("codex", " m1 ");
    vm().setAgentDefaultModel("codex", "m1");
    const AgentProfile codex = *onDisk("codex");
    EXPECT_EQ(codex.defaultModel, "m1");
    std::vector<std::string> expected = before;
    // A model not yet listed goes to the front, ahead of the earlier ones, which keep their order.
    expected.insert(expected.begin(), "m1");
    EXPECT_EQ(codex.availableModels, expected);
    // Both calls are announced, even though the second changed nothing.
    ASSERT_EQ(settingsSent().size(), 2u);
    EXPECT_EQ(settingsSent()[0], ZervaRouter::settingsSnapshotJSON(codex));

    AgentProfile edited = codex;
    // Flipping the stored value makes this a real change whatever the profile started with.
    edited.autoApprove = !codex.autoApprove;
    vm().updateAgent(edited);
    EXPECT_EQ(onDisk("codex")->autoApprove, edited.autoApprove);
    EXPECT_EQ(settingsSent().back(), ZervaRouter::settingsSnapshotJSON(edited));
    EXPECT_EQ(otherAgentsPhone->sent().size(), greeted); // bound to another agent: hears none of it
    // Model and profile edits travel as settings.changed; agents.updated is kept for changes such
    // as toggling, adding and deleting.
    EXPECT_TRUE(agentsUpdated().empty());
}

TEST_F(ViewModelAgents, CustomAgentsAreAddedWithCleanIdsAndDeletedOnlyWhenCustom) {
    const std::filesystem::path bin = home.path() / "bin";
    std::filesystem::create_directories(bin);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // first case looks for it. It gets no execute permission, and the agent is still expected to
    // count as detected.
    std::ofstream(bin / "x") << "#!/bin/sh\n";
    struct Case {
        std::string name, binary, endpoint, idPattern, note, path;
        bool detected;
    };
    // The name is lower-cased, a space becomes a dash and "!" is dropped, while Chinese characters
    // stay. "!!!" leaves nothing, so the id falls back to "agent-". An existing binary or a given
    // endpoint makes the agent detected; the third case has neither. The stored path has "~"
    // expanded.
    const std::vector<Case> cases{
        {"My Agent!", "~/bin/x", "", "my-agent-", "已就绪（x）", (bin / "x").string(), true},
        {"!!!", "", "http://127.0.0.1:9/v1", "agent-", "自定义接入", "", true},
        {"本地 助手", "", "", "本地-助手-", "自定义接入", "", false},
    };
    for (const Case& c : cases) {
        // The arguments are all blank and the one environment entry has a blank key, so both are
        // cleaned away and the profile must hold no value for either, rather than an empty list or
        // map.
        vm().addCustomLocalAgent(c.name, AgentKind::customAgent, AgentAdapterMode::customCommand, c.binary,
                                 std::vector<std::string>{" ", ""},
                                 std::map<std::string, std::string>{{" ", "v"}}, c.endpoint, "", "", "");
        // Adding an agent also selects it, which is how the test learns the generated id.
        const std::string id = vm().selectedAgentID().toStdString();
        // This has to stop the test on failure, because substr below throws when the id is shorter
        // than the prefix.
        ASSERT_TRUE(Text::startsWith(id, c.idPattern)) << id;
        const std::string suffix = id.substr(c.idPattern.size());
        EXPECT_EQ(suffix.size(), 4u);
        EXPECT_EQ(suffix.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        const std::optional<AgentProfile> added = onDisk(id);
        ASSERT_TRUE(added);
        EXPECT_EQ(added->binaryPath, c.path);
        EXPECT_EQ(added->statusNote, c.note);
        EXPECT_EQ(added->detected, c.detected);
        EXPECT_FALSE(added->customArgsTemplate);
        EXPECT_FALSE(added->customEnv);
        EXPECT_EQ(agentsUpdated().back(), (Json{{"agent_id", id}, {"action", "added"}}));
    }

    // The last case is still selected, so this is the id of "本地 助手".
    const std::string custom = vm().selectedAgentID().toStdString();
    vm().setAgentEnabled(QString::fromStdString(custom), true);
    // Making the custom agent the default forces the deletion to pick a replacement. The write
    // bypasses the view model, so setConfig must follow or the view model would go on with its
    // older copy.
    ConfigStore().update([&](ZervaConfig& config) { config.defaultAgentID = custom; });
    vm().setConfig(ConfigStore().current());
    const size_t sent = agentsUpdated().size();
    vm().deleteCustomAgent("codex"); // a built-in kind is only ever switched off
    EXPECT_TRUE(onDisk("codex"));
    EXPECT_EQ(agentsUpdated().size(), sent);

    vm().deleteCustomAgent(QString::fromStdString(custom));
    EXPECT_FALSE(onDisk(custom));
    EXPECT_EQ(ConfigStore().current().defaultAgentID, "codex"); // the first enabled agent
    // The selection falls back to the first agent in the list, enabled or not, unlike the default,
    // which needs an enabled one.
    EXPECT_EQ(vm().selectedAgentID().toStdString(), vm().config().agents.front().id);
    EXPECT_EQ(agentsUpdated().back(), (Json{{"agent_id", custom}, {"action", "deleted"}}));
    EXPECT_EQ(vm().logs().front().message, "已移除自定义接入：本地 助手");
}

TEST_F(ViewModelAgents, ImportedManifestsBecomeAgentsAndBadOnesChangeNothing) {
    AgentAdapterManifest tool;
    tool.id = "My Tool";
    tool.name = "My Tool";
    tool.driver = AgentDriverKind::acpJSONRPC;
    tool.binaries = {"my-tool-absent"};
    const Json stored = tool;
    Json blankID = stored;
    blankID["id"] = "  ";

    const ZervaConfig before = ConfigStore().current();
    struct Bad {
        std::string text, message;
    };
    // "[]" is valid JSON but not a manifest object. Its message is left unchecked, as the empty
    // string here means that only the error type matters.
    for (const Bad& bad : {Bad{"[]", ""}, Bad{blankID.dump(), "Manifest 缺少有效的 id 或 name"}}) {
        auto result = vm().importAgentManifestJSON(bad.text);
        ASSERT_TRUE(std::holds_alternative<ManifestError>(result)) << bad.text;
        if (!bad.message.empty()) {
            EXPECT_EQ(std::get<ManifestError>(result).description(), bad.message);
        }
    }
    EXPECT_EQ(ConfigStore().current().agents, before.agents);

    // Blanks and a line break around the JSON are accepted, as pasted text often has them.
    auto result = vm().importAgentManifestJSON("  " + stored.dump() + "\n");
    // The streamed text is evaluated only when the assertion fails, so std::get does not throw on
    // success.
    ASSERT_TRUE(std::holds_alternative<AgentProfile>(result))
        << std::get<ManifestError>(result).description();
    const AgentProfile made = std::get<AgentProfile>(result);
    // The space in the id becomes a dash in the file name, while the letter case is kept.
    EXPECT_TRUE(std::filesystem::exists(home.dataRoot() / "manifests" / "My-Tool.json"));
    EXPECT_TRUE(onDisk(made.id)->enabled);
    EXPECT_EQ(vm().selectedAgentID().toStdString(), made.id);
    EXPECT_EQ(agentsUpdated().back(), (Json{{"agent_id", made.id}, {"action", "manifest_enabled"}}));
    EXPECT_EQ(vm().logs().front().message, "已启用本机 Agent 模板：My Tool");

    // The same manifest again updates that profile, matched by its manifest id in other letter case; a
    // custom profile follows the manifest's driver.
    ConfigStore().update([&](ZervaConfig& config) {
        for (AgentProfile& agent : config.agents)
            if (agent.id == made.id) {
                // Both values are changed so that the next call has something to prove: the match
                // must ignore case, and the mode must go from customCommand back to acpJSONRPC.
                agent.manifestID = "MY-TOOL";
                agent.mode = AgentAdapterMode::customCommand;
            }
    });
    vm().setConfig(ConfigStore().current());
    const size_t count = vm().config().agents.size();
    AgentAdapterManifest again =
        *AgentAdapterManifestRegistry::manifest("My-Tool", home.dataRoot() / "manifests");
    // The path passed in becomes the binary path and marks the profile as detected; the test
    // creates no file there.
    const AgentProfile updated = vm().enableManifestAgent(again, "/opt/my-tool");
    EXPECT_EQ(vm().config().agents.size(), count);
    EXPECT_EQ(updated.id, made.id);
    EXPECT_EQ(updated.mode, AgentAdapterMode::acpJSONRPC);
    EXPECT_EQ(updated.binaryPath, "/opt/my-tool");
    EXPECT_TRUE(updated.detected);

    // Deleting it removes the imported manifest's file.
    vm().deleteCustomAgent(QString::fromStdString(made.id));
    EXPECT_FALSE(std::filesystem::exists(home.dataRoot() / "manifests" / "My-Tool.json"));
}

class ViewModelConnectivity : public ChatTest {
protected:
    // The spacing between tests reads the clock below, which moves only when a test sets it. The
    // 300 ms limit runs in real time, since a turn that never answers ends while that clock stands
    // still.
    ViewModelConnectivity() {
        ZervaViewModel::ConnectivityTiming timing;
        timing.timeLimit = std::chrono::milliseconds(300);
        timing.now = [this] { return clock; };
        vm().setConnectivityTiming(timing);
    }
    // Turns the callback into a return value by waiting for it. If no result comes, the wait is
    // reported as a failure and a default result is returned, so the optional is not read while
    // empty.
    ZervaViewModel::ConnectivityResult test(const std::string& agentID) {
        std::optional<ZervaViewModel::ConnectivityResult> result;
        vm().testAgentConnectivity(vm().router()->resolveAgent(agentID),
                                   [&](ZervaViewModel::ConnectivityResult r) { result = r; });
        EXPECT_TRUE(waitFor([&] { return result.has_value(); }));
        return result.value_or(ZervaViewModel::ConnectivityResult{});
    }
    std::chrono::steady_clock::time_point clock{std::chrono::hours(100)};
};

TEST_F(ViewModelConnectivity, TheOutcomesOfOneTestTurn) {
    struct Case {
        ScriptedDriver::Script script;
        ZervaViewModel::ConnectivityResult expected;
    };
    const std::string fifty(50, 'a');
    const std::vector<Case> cases{
        {[&](AgentTurn& turn) {
             // The deltas hold 102 characters, or 100 once the leading blanks are trimmed. The
             // result keeps the first 80, which are 50 "a" and 30 "b". The text of the completed
             // event is used only when no delta came.
             turn.onEvent(E::textDelta("  " + fifty));
             turn.onEvent(E::textDelta(std::string(50, 'b')));
             turn.onEvent(E::completed("ignored"));
         },
         {true, "连通正常：" + fifty + std::string(30, 'b')}},
        {[](AgentTurn& turn) { turn.onEvent(E::completed()); }, {true, "连通正常：OK"}},
        {[](AgentTurn& turn) { turn.onEvent(E::completed("已连通")); }, {true, "连通正常：已连通"}},
        {[](AgentTurn& turn) { turn.onEvent(E::failed("Codex 未登录")); }, {false, "Codex 未登录"}},
        {{}, {false, "连通性测试超时（45秒无响应），请检查本地 CLI 登录状态或网络"}}, // never answers
    };
    for (const Case& c : cases) {
        scripts.set(c.script);
        // All cases test codex, so the clock must pass the 30-second spacing or the next case
        // would be refused.
        clock += std::chrono::seconds(31);
        EXPECT_EQ(test("codex"), c.expected);
        // The abandoned turn was interrupted; none is left running.
        EXPECT_TRUE(waitFor([&] { return vm().coordinator()->activeRunSnapshots().empty(); }));
    }
}

TEST_F(ViewModelConnectivity, TestsOfOneAgentAreSpacedThirtySecondsApart) {
    scripts.set([](AgentTurn& turn) { turn.onEvent(E::completed("ok")); });
    const auto start = clock;
    EXPECT_TRUE(test("codex").ok);
    // Builds the expected refusal, whose text carries the seconds left.
    const auto wait = [](int seconds) {
        return ZervaViewModel::ConnectivityResult{false, "为避免触发上游风控，请等待 " +
                                                             std::to_string(seconds) +
                                                             " 秒后再测试，或直接在调试台正常对话。"};
    };
    // After 10.2 seconds 19.8 remain, which is rounded up to 20.
    clock = start + std::chrono::milliseconds(10200);
    EXPECT_EQ(test("codex"), wait(20));
    EXPECT_TRUE(test("claude-code").ok); // another agent is not held up
    // Half a second remains and is shown as 1, so a refusal does not ask for a wait of 0 seconds.
    clock = start + std::chrono::milliseconds(29500);
    EXPECT_EQ(test("codex"), wait(1));
    clock = start + std::chrono::milliseconds(30000); // the refusals did not restart the window
    EXPECT_TRUE(test("codex").ok);
}

} // namespace
} // namespace zerva::test
