// Service setup states, the attention count and switching on what is ready, over a view model in a home
// of the test's own.
#include "app/support/ViewModelFixture.hpp"
#include "core/storage/ConfigStore.hpp"

#include <fstream>
#include <sstream>

namespace zerva {
namespace {

using State = ZervaViewModel::ServiceSetupState;
using test::TestViewModel;
using ServiceSetup = test::ViewModelTest;

// By default the note says the service is ready, so a state other than connected or ready must
// come from the other arguments or from a note passed on purpose.
AgentProfile profile(const std::string& id, AgentKind kind, bool enabled, bool detected,
                     std::string note = "已就绪") {
    AgentProfile agent(id, kind);
    agent.enabled = enabled;
    agent.detected = detected;
    agent.statusNote = std::move(note);
    return agent;
}

// The built-in agent is left undetected and without a note, so its state has to come from the
// provider preset, the key and the switch.
AgentProfile native(const std::string& preset, bool enabled) {
    AgentProfile agent = profile("pylon", AgentKind::pylonNative, enabled, false, "");
    agent.runtimeSettings["provider_preset"] = preset;
    return agent;
}

// These profiles are switched on and have no note, which leaves detection, the endpoint, the id
// and the mode to decide the state.
AgentProfile custom(const std::string& id, bool detected, std::string endpoint,
                    AgentAdapterMode mode = AgentAdapterMode::openAICompatible) {
    AgentProfile agent = profile(id, AgentKind::customAI, true, detected, "");
    agent.mode = mode;
    agent.endpointURL = std::move(endpoint);
    return agent;
}

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Classification is a static function of one profile, so the table needs neither a view model nor
// a home folder.
TEST(ServiceSetupState, ClassifiesTheEdgeCases) {
    struct Case {
        const char* name;
        AgentProfile agent;
        State state;
    };
    AgentProfile keyed = native("openai", true);
    keyed.apiKey = "sk-test";
    // Not being found outweighs a login note: the undetected claude is notInstalled, the detected
    // one needsSetup. An endpoint saves an undetected custom service, except for the id "ollama".
    // An endpoint of three spaces is needsSetup when detected but connected when not, so the two
    // paths judge blanks differently. Command mode needs no endpoint.
    const Case cases[] = {
        {"built-in openai without key", native("openai", true), State::needsSetup},
        {"built-in openai with key", keyed, State::connected},
        {"built-in ollama, no key, on", native("ollama", true), State::connected},
        {"built-in mlx, no key, off", native("mlx", false), State::readyToEnable},
        {"claude not logged in", profile("claude", AgentKind::claudeCode, true, true, "未登录 Claude"),
         State::needsSetup},
        {"claude not logged in, not found", profile("claude", AgentKind::claudeCode, true, false, "未登录"),
         State::notInstalled},
        {"note word anywhere", profile("gem", AgentKind::geminiCLI, false, true, "API Key 需填写"),
         State::needsSetup},
        {"codex on", profile("codex", AgentKind::codex, true, true), State::connected},
        {"codex off", profile("codex", AgentKind::codex, false, true), State::readyToEnable},
        {"codex not found", profile("codex", AgentKind::codex, true, false), State::notInstalled},
        {"ollama profile not found, endpoint kept", custom("ollama", false, "http://127.0.0.1:11434/v1"),
         State::notInstalled},
        {"other custom not found with endpoint", custom("my-api", false, "https://api.example.com/v1"),
         State::connected},
        {"other custom not found without endpoint", custom("my-api", false, ""), State::notInstalled},
        {"compatible detected, endpoint of spaces", custom("my-api", true, "   "), State::needsSetup},
        {"compatible not found, endpoint of spaces", custom("my-api", false, "   "), State::connected},
        {"custom command mode detected, no endpoint", custom("cmd", true, "", AgentAdapterMode::customCommand),
         State::connected},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZervaViewModel::serviceSetupState(c.agent), c.state) << c.name;
}

// Writes through the store first and hands the result to the view model, so the file and the view
// model agree before the test starts. The arguments are moved into the configuration, so the
// update must run its function just once.
void useAgents(ZervaViewModel& vm, std::vector<AgentProfile> agents, std::string defaultID,
               bool builtInVisible = false) {
    vm.setConfig(vm.configStore()->update([&](ZervaConfig& config) {
        config.agents = std::move(agents);
        config.defaultAgentID = std::move(defaultID);
        config.enableBuiltInAgentAndChatUI = builtInVisible;
    }));
}

TEST_F(ServiceSetup, AttentionCountsVisibleReadyAndNeedsSetupAgentsOnly) {
    TestViewModel t;
    // In order these are ready to enable, connected, needing a login, hidden (the built-in agent)
    // and not installed. Only the first and third ask for attention, which gives 2.
    useAgents(*t.vm,
              {profile("codex", AgentKind::codex, false, true), profile("claude", AgentKind::claudeCode, true, true),
               profile("gem", AgentKind::geminiCLI, false, true, "未登录"), native("openai", false),
               profile("aider", AgentKind::aider, false, false)},
              "claude");
    EXPECT_EQ(t.vm->servicesNeedingAttentionCount(), 2);
    // The four states add up to 4 for five agents, because the hidden built-in agent is in none of
    // them.
    const QVariantMap counts = t.vm->serviceSetupCounts();
    EXPECT_EQ(counts.value("connected").toInt(), 1);
    EXPECT_EQ(counts.value("readyToEnable").toInt(), 1);
    EXPECT_EQ(counts.value("needsSetup").toInt(), 1);
    EXPECT_EQ(counts.value("notInstalled").toInt(), 1);
    EXPECT_EQ(t.vm->serviceSetupStateOf("gem"), "needsSetup");
    // The built-in agent counts once it is shown.
    t.vm->setConfig(t.vm->configStore()->update([](ZervaConfig& c) { c.enableBuiltInAgentAndChatUI = true; }));
    // The built-in openai agent has no key, so once visible it needs setup and raises the count
    // from 2 to 3.
    EXPECT_EQ(t.vm->servicesNeedingAttentionCount(), 3);
}

// Even with nothing to switch on, the button must report something and start the gateway, but it
// must not rewrite the configuration.
TEST_F(ServiceSetup, NothingReadyStartsTheGatewayAndLeavesTheFileAlone) {
    TestViewModel t;
    useAgents(*t.vm, {profile("claude", AgentKind::claudeCode, true, true)}, "claude");
    const std::string before = fileText(t.vm->configStore()->configURL());
    EXPECT_EQ(t.vm->enableAllReadyServices(), 0);
    EXPECT_EQ(t.vm->setupStatusBanner(), "所有已就绪服务都已处于开启状态。");
    EXPECT_EQ(fileText(t.vm->configStore()->configURL()), before);
    // The fake network records its calls as text, with the port after the name.
    const auto calls = t.network->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "startServer 18787"), calls.end());
}

TEST_F(ServiceSetup, EnablingAllReadyMovesADisabledDefaultAndReports) {
    TestViewModel t;
    // The default agent is neither installed nor enabled, so it cannot stay the default once other
    // services are switched on.
    useAgents(*t.vm,
              {profile("aider", AgentKind::aider, false, false), profile("codex", AgentKind::codex, false, true),
               profile("gem", AgentKind::geminiCLI, false, true)},
              "aider");
    EXPECT_EQ(t.vm->enableAllReadyServices(), 2);
    EXPECT_EQ(t.vm->setupStatusBanner(), "已一键接通 2 项已就绪服务，手机端 PYLON 刷新即可使用。");
    // Of the two services just enabled, codex comes before gem in the list and becomes the
    // default. The view model and the store must agree on it.
    EXPECT_EQ(t.vm->config().defaultAgentID, "codex");
    EXPECT_EQ(t.vm->configStore()->current().defaultAgentID, "codex");
    ASSERT_FALSE(t.vm->logs().empty());
    EXPECT_EQ(t.vm->logs().front().source, "Setup");
    EXPECT_EQ(t.vm->logs().front().level, PylonLogEntry::Level::success);
    // The aider profile is still not installed, but that state does not ask for attention, so
    // nothing remains.
    EXPECT_EQ(t.vm->servicesNeedingAttentionCount(), 0);
}

TEST_F(ServiceSetup, AnEnabledDefaultStaysAndEnablingByKindWritesOnlyOnAChange) {
    TestViewModel t;
    useAgents(*t.vm,
              {profile("codex", AgentKind::codex, false, true), profile("claude", AgentKind::claudeCode, true, true)},
              "claude");
    // The first list selects agents by kind, the second by id. The default is already enabled
    // here, so it must not move to codex.
    t.vm->enableAgents({AgentKind::codex}, {});
    EXPECT_TRUE(t.vm->config().agents[0].enabled);
    EXPECT_EQ(t.vm->config().defaultAgentID, "claude");
    const std::string before = fileText(t.vm->configStore()->configURL());
    // With the file gone, any write would create it again. This also catches a rewrite with
    // identical contents, which comparing the text would miss.
    std::filesystem::remove(t.vm->configStore()->configURL());
    t.vm->enableAgents({AgentKind::codex}, {"claude"});
    EXPECT_FALSE(std::filesystem::exists(t.vm->configStore()->configURL())) << "nothing changed, nothing written";
    // Shows that the file did exist with contents before it was removed, so its absence above
    // means something.
    EXPECT_FALSE(before.empty());
}

TEST_F(ServiceSetup, OpeningTheSetupSheetClearsTheBannerAndReturnsBeforeTheScan) {
    TestViewModel t;
    // Called for its banner only: it sets one even when no service was ready, and opening the
    // sheet must then remove it.
    t.vm->enableAllReadyServices();
    ASSERT_FALSE(t.vm->setupStatusBanner().isEmpty());
    t.vm->openSetupWizard();
    EXPECT_TRUE(t.vm->setupStatusBanner().isEmpty());
    EXPECT_TRUE(t.vm->showSetupWizard());
    // The scan must still be running when the call returns, so the sheet can appear at once. The
    // wait below lets it end before the view model is destroyed.
    EXPECT_TRUE(t.vm->isScanning());
    EXPECT_TRUE(test::waitFor([&] { return !t.vm->isScanning(); }));
}

} // namespace
} // namespace zerva
