#include "core/discovery/LocalAgentScan.hpp"

#include <cctype>
#include <gtest/gtest.h>

using namespace zerva;

TEST(LocalAgentScan, KeepsEveryConfiguredAgentAndAddsMissingBuiltIns) {
    std::vector<AgentProfile> builtIns = AgentProfile::defaultProfiles();
    ASSERT_GE(builtIns.size(), 2u);
    AgentProfile custom("my-tool", AgentKind::customAgent);
    custom.enabled = true;
    custom.statusNote = "mine";
    AgentProfile changed = builtIns[1];
    for (char& c : changed.id)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    changed.defaultModel = "pinned";

    LocalAgentScanResult result = LocalAgentScan::scanAll({custom, changed}, {"~/b", "~/a", "~/b"}, true);
    ASSERT_EQ(result.agents.size(), builtIns.size() + 1);
    EXPECT_EQ(result.agents[0], custom);
    EXPECT_EQ(result.agents[1], changed); // kept as configured; it stands for its built-in (ids ignore case)
    for (size_t i = 2; i < result.agents.size(); ++i)
        EXPECT_NE(result.agents[i].id, builtIns[1].id);
    EXPECT_EQ(result.workspaces, (std::vector<std::string>{"~/b", "~/a", "~/b"}));

    EXPECT_EQ(LocalAgentScan::scanAll(result.agents, {}, false).agents, result.agents);
}
