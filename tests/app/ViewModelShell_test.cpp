// The view model's operations the shell calls (agent switch, setup sheet), with the network side recorded
// (nothing leaves the process).
#include "app/support/ViewModelFixture.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/storage/ConfigStore.hpp"

#include <algorithm>
#include <atomic>

namespace zerva {
namespace {

using test::TestViewModel;
using test::waitFor;
using ViewModelShell = test::ViewModelTest;

// The pointer aims into the agents vector of the config passed in, so it must not outlive that
// config; when the argument is a temporary, read through it within the same full expression. An
// unknown id gives nullptr, which the tests below don't check for before dereferencing.
const AgentProfile* agentNamed(const ZervaConfig& config, const std::string& id) {
    const auto it = std::find_if(config.agents.begin(), config.agents.end(),
                                 [&](const AgentProfile& a) { return a.id == id; });
    return it == config.agents.end() ? nullptr : &*it;
}

// The "agents.updated" events a phone was sent, their payloads in order.
std::vector<Json> agentEvents(const test::RecordingSink& sink) {
    std::vector<Json> out;
    for (const Json& message : sink.sent()) {
        // A message without params yields an empty object here, so its type reads as an empty
        // string and it is passed over.
        const Json params = message.value("params", Json::object());
        if (params.value("type", "") == "agents.updated") out.push_back(params.value("payload", Json()));
    }
    return out;
}

TEST_F(ViewModelShell, AgentSwitchStoresTheFlagTellsThePhonesAndMayMakeItTheDefault) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    // With every agent off and the first one as default, the default is not an enabled agent,
    // which is the case where the first switch-on has to move it.
    vm.configStore()->update([](ZervaConfig& config) {
        for (AgentProfile& agent : config.agents)
            agent.enabled = false;
        config.defaultAgentID = config.agents.front().id;
    });
    vm.setConfig(vm.configStore()->current());
    const std::string first = vm.config().agents.front().id;
    // The test needs two agents; at(1) throws if the config has fewer.
    const std::string second = vm.config().agents.at(1).id;
    auto sink = std::make_shared<test::RecordingSink>();
    vm.router()->registerWebSocket(sink, std::nullopt, std::nullopt);

    vm.setAgentEnabled(QString::fromStdString(second), true);
    EXPECT_TRUE(agentNamed(vm.config(), second)->enabled);
    EXPECT_TRUE(agentNamed(vm.configStore()->current(), second)->enabled) << "stored";
    EXPECT_EQ(vm.config().defaultAgentID, second) << "the default was no enabled agent";
    ASSERT_EQ(agentEvents(*sink).size(), 1u);
    EXPECT_EQ(agentEvents(*sink).front(),
              (Json{{"agent_id", second}, {"enabled", true}, {"action", "toggled"}}));

    vm.setAgentEnabled(QString::fromStdString(first), true);
    EXPECT_EQ(vm.config().defaultAgentID, second) << "an enabled default stays";
    // The first agent is enabled by now, so there is somewhere for the default to move, yet it
    // must stay on the agent just turned off.
    vm.setAgentEnabled(QString::fromStdString(second), false);
    EXPECT_FALSE(agentNamed(vm.config(), second)->enabled);
    EXPECT_EQ(vm.config().defaultAgentID, second) << "turning off never moves the default";

    const ZervaConfig before = vm.config();
    vm.setAgentEnabled(QStringLiteral("no-such-agent"), true);
    EXPECT_EQ(vm.config(), before);
    // The three events are second on, first on and second off; the unknown id must not add a
    // fourth.
    EXPECT_EQ(agentEvents(*sink).size(), 3u) << "an unknown id tells no one";
}

TEST_F(ViewModelShell, SetupSheetClearsTheBannerOpensAndRescansBehindIt) {
    // Declared before the view model, because the scan callback holds a reference to it and must
    // not outlive it.
    std::atomic<int> scans = 0; // the scan runs on its own thread
    ZervaViewModel::Options options;
    options.scanAgents = [&scans](const std::vector<AgentProfile>& agents, const std::vector<std::string>&,
                                  bool) {
        ++scans;
        return LocalAgentScanResult{agents, {}};
    };
    TestViewModel t(std::move(options));
    ZervaViewModel& vm = *t.vm;
    vm.setSetupStatusBanner(QStringLiteral("上次配置失败"));

    vm.openSetupWizard();
    EXPECT_TRUE(vm.showSetupWizard());
    EXPECT_EQ(vm.setupStatusBanner(), QString());
    // The counter rises at the start of the callback, before its result is returned, so the end of
    // scanning is awaited too.
    ASSERT_TRUE(waitFor([&] { return scans == 1 && !vm.isScanning(); }));
}

} // namespace
} // namespace zerva
