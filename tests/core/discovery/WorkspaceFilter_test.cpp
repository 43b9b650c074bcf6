#include "core/discovery/WorkspaceFilter.hpp"
#include "core/storage/SessionStore.hpp"
#include "support/TempHome.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace zerva {
namespace {

using testing::TempHome;

class WorkspaceFilterTest : public ::testing::Test {
protected:
    std::string folder(const std::string& relative) {
        std::filesystem::path path = home.path() / relative;
        std::filesystem::create_directories(path);
        return path.string();
    }
    static AgentProfile agent(const std::string& id, const std::string& name, bool enabled = true,
                              bool workspaces = true) {
        AgentProfile profile(id, AgentKind::customAgent);
        profile.displayName = name;
        profile.enabled = enabled;
        profile.supportsWorkspaces = workspaces;
        return profile;
    }

    TempHome home;
};

TEST_F(WorkspaceFilterTest, KeepsExistingUserFoldersOnceInOrder) {
    const std::string a = folder("code/a"), b = folder("code/b"), room = folder(".codex/PYLON");
    const std::string homePath = home.path().string();
    std::vector<std::string> input = {
        b, "~/code/a/", a, "  ", "/", homePath, "~", room, homePath + "/missing", "relative/path", b + "/"};
    EXPECT_EQ(WorkspaceFilter::filterUserWorkspaces(input), (std::vector<std::string>{b, a}));
    // Another home folder: the real home is then an ordinary folder.
    EXPECT_EQ(WorkspaceFilter::filterUserWorkspaces({homePath}, "/nonexistent-home"),
              std::vector<std::string>{homePath});
}

TEST_F(WorkspaceFilterTest, MatrixCountsStoredSessionsPerAgentAndSortsEntries) {
    const std::string alpha = folder("alpha"), beta = folder("Beta"), gamma = folder("gamma"),
                      sub = folder("gamma/sub");
    SessionStore sessions(home.dataRoot());
    for (const char* agentID : {"x", "x", "y"})
        sessions.create(agentID, beta, "", "", "", true);
    sessions.create("y", gamma, "", "", "", true);
    sessions.create("y", sub, "", "", "", true);     // a subfolder counts for itself only
    sessions.create("off", alpha, "", "", "", true); // a disabled agent is not counted
    sessions.create("x", folder("only-session"), "", "", "", true);

    ZervaConfig config;
    config.agents = {agent("x", "Xeno"), agent("y", "yak"), agent("off", "Off", false),
                     agent("chat", "C", true, false)};
    config.workspaces = {gamma, alpha, "~/gamma"};

    std::vector<WorkspaceMatrixEntry> matrix = WorkspaceFilter::buildWorkspaceMatrix(config, sessions);
    std::vector<std::string> names;
    for (const auto& entry : matrix)
        names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Beta", "gamma", "only-session", "sub", "alpha"}));

    const WorkspaceMatrixEntry& top = matrix[0];
    EXPECT_EQ(top.path, beta);
    EXPECT_EQ(top.totalSessions, 3);
    EXPECT_EQ(top.detectedAgentCount, 2);
    ASSERT_EQ(top.agents.size(), 2u); // enabled workspace agents only
    EXPECT_EQ(top.agents[0].agentID, "x");
    EXPECT_EQ(top.agents[0].sessionCount, 2);
    EXPECT_EQ(top.agents[0].availableModels, std::vector<std::string>{"default"});
    EXPECT_EQ(top.agents[0].defaultModel, "default");
    EXPECT_EQ(matrix[1].totalSessions, 1);
    EXPECT_EQ(matrix[4].totalSessions, 0);
    EXPECT_EQ(matrix[4].agents[0].displayName, "Xeno"); // ties keep name order, ignoring case
}

} // namespace
} // namespace zerva
