#include "core/discovery/LocalAgentScan.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"

#include <cctype>
#include <gtest/gtest.h>

using namespace zerva;

TEST(LocalAgentScan, KeepsEveryConfiguredAgentAndAddsMissingBuiltIns) {
    zerva::testing::TempHome home;
    zerva::testing::ScopedEnv path("PATH", "/usr/bin:/bin");
    std::vector<AgentProfile> builtIns = AgentProfile::defaultProfiles();
    ASSERT_GE(builtIns.size(), 2u);
    ASSERT_EQ(builtIns[1].kind, AgentKind::antigravity);
    AgentProfile custom("my-tool", AgentKind::customAgent);
    custom.enabled = true;
    custom.statusNote = "mine";
    AgentProfile changed = builtIns[1];
    for (char& c : changed.id)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    changed.defaultModel = "pinned";
    changed.enabled = true;
    changed.detected = true;
    changed.binaryPath = "/old/agy";

    LocalAgentScanResult result = LocalAgentScan::scanAll({custom, changed}, {"~/b", "~/a", "~/b"}, true);
    ASSERT_EQ(result.agents.size(), builtIns.size() + 1);
    EXPECT_EQ(result.agents[0], custom); // no manifest: a custom agent is left as configured
    // It stands for its built-in (ids ignore case) and takes the probe's facts; the user's choices stay.
    AgentProfile expected = changed;
    expected.detected = false;
    expected.statusNote = "未安装 Antigravity / Gemini";
    EXPECT_EQ(result.agents[1], expected);
    for (size_t i = 2; i < result.agents.size(); ++i)
        EXPECT_NE(result.agents[i].id, builtIns[1].id);
    EXPECT_EQ(result.workspaces, (std::vector<std::string>{"~/b", "~/a", "~/b"}));

    EXPECT_EQ(LocalAgentScan::scanAll(result.agents, {}, false).agents, result.agents);
}
