/*
 * Checks which folders the filter accepts as user workspaces, and how the matrix counts sessions
 * per folder and agent. The folder tests build real directories under a temporary home, because
 * acceptance depends on what is on disk: a missing folder is refused and .git entries are
 * inspected. The matrix tests first fill a SessionStore and a ZervaConfig, then read the sorted
 * entries back by index, so their expectations depend on the sort order. The JSON test stands
 * apart and uses neither a home nor a store.
 */
#include "core/discovery/WorkspaceFilter.hpp"
#include "core/storage/SessionStore.hpp"
#include "support/NativeStoreFixtures.hpp"
#include "support/TempHome.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace zerva {
namespace {

using testing::TempHome;
using testing::writeText;

class WorkspaceFilterTest : public ::testing::Test {
protected:
    // Creates the folder with its parents and returns its path without a trailing slash, the form
    // in which the filter hands paths back. An existing folder is no error, so the same name may
    // be asked for twice.
    std::string folder(const std::string& relative) {
        std::filesystem::path path = home.path() / relative;
        std::filesystem::create_directories(path);
        return path.string();
    }
    // The last two flags are the ones that decide whether an agent shows up in the matrix; the
    // defaults make one that does.
    static AgentProfile agent(const std::string& id, const std::string& name, bool enabled = true,
                              bool workspaces = true) {
        AgentProfile profile(id, AgentKind::customAgent);
        profile.displayName = name;
        profile.enabled = enabled;
        profile.supportsWorkspaces = workspaces;
        return profile;
    }

    // GoogleTest builds a new fixture object for each test, so folders made by one test are not
    // seen by another.
    TempHome home;
};

TEST_F(WorkspaceFilterTest, KeepsExistingUserFoldersOnceInOrder) {
    const std::string a = folder("code/a"), b = folder("code/b"), room = folder(".codex/PYLON");
    const std::string homePath = home.path().string();
    // Two of the eleven entries survive. The first mention fixes the position, so b leads and its
    // later form with a slash is a duplicate. The folder a is first met as "~/code/a/" and comes
    // back expanded and without the slash.
    std::vector<std::string> input = {
        b, "~/code/a/", a, "  ", "/", homePath, "~", room, homePath + "/missing", "relative/path", b + "/"};
    EXPECT_EQ(WorkspaceFilter::filterUserWorkspaces(input), (std::vector<std::string>{b, a}));
    // Another home folder: the real home is then an ordinary folder.
    EXPECT_EQ(WorkspaceFilter::filterUserWorkspaces({homePath}, "/nonexistent-home"),
              std::vector<std::string>{homePath});
}

TEST_F(WorkspaceFilterTest, RejectsHomeSystemAgentRoomAndBuildFolders) {
    const std::string h = home.path().string();
    // One row per path. The folder is created separately from the path under test, so the path can
    // be spelled with a tilde, a file URL or extra slashes.
    struct Case {
        std::string relative; // created below home; "" means the path is taken as it stands
        std::string path;
        bool accepted;
    };
    // Several rows come in pairs that mark a border: Documents itself is refused while a project
    // inside it is accepted, and "build" is refused while "Build" passes.
    const std::vector<Case> cases = {
        {"Documents/project", "~/Documents/project", true},
        {"code/app", "file://" + h + "/code/app/", true},
        {"code/app", h + "/code/app///", true},
        {"", h, false},
        {"", "/", false},
        {"Documents", "~/Documents", false},
        {"Videos", "~/Videos", false},
        {"Templates", "~/Templates", false},
        {"Documents/Codex/x", "~/Documents/Codex/x", false},
        {".claude/projects/x", "~/.claude/projects/x", false},
        {".zerva/agents/a", "~/.zerva/agents/a", false},
        {".zerva/agents/a/PYLON", "~/.zerva/agents/a/PYLON", false},
        {".config/goose/PYLON/room", "~/.config/goose/PYLON/room", false},
        {".local/share/x", "~/.local/share/x", false},
        {"code/a/.worktrees/b", "~/code/a/.worktrees/b", false},
        {"code/app/node_modules", "~/code/app/node_modules", false},
        {"code/app/build", "~/code/app/build", false},
        {"code/Build", "~/code/Build", true}, // names match case-sensitively
        {"code/.dotted", "~/code/.dotted", false},
        {"", "/proc/self", false},
        {"", "/sys/kernel", false},
        {"", "/run/user", false},
        {"", "/etc", false},
        {"", "/usr/share", false},
        {"", h + "/missing", false},
        {"", "/tmp", false},
    };
    for (const Case& c : cases) {
        // Creating the folder first makes sure that a refusal comes from a rule about the path and
        // not from the folder being absent. The "/missing" row leaves this field empty for the
        // opposite reason.
        if (!c.relative.empty()) folder(c.relative);
        EXPECT_EQ(WorkspaceFilter::isValidUserWorkspace(c.path), c.accepted) << c.path;
    }
    // The table refuses this same path; naming a different home is all that changes the answer.
    EXPECT_TRUE(WorkspaceFilter::isValidUserWorkspace(h, "/some/other/home"));

    folder("code/locked");
    std::filesystem::permissions(home.path() / "code/locked", std::filesystem::perms::none);
    // Root passes permission checks whatever the mode bits say, so the refusal can be expected
    // only from an ordinary user.
    if (::geteuid() != 0) {
        EXPECT_FALSE(WorkspaceFilter::isValidUserWorkspace(h + "/code/locked"));
    }
    // Without read permission the owner cannot list the folder, which a recursive removal of the
    // home would need.
    std::filesystem::permissions(home.path() / "code/locked", std::filesystem::perms::owner_all);
}

TEST_F(WorkspaceFilterTest, LinkedWorktreesAreRejectedSubmodulesAndReposKept) {
    const std::string worktree = folder("code/lane"), submodule = folder("code/app/vendor/lib"),
                      repo = folder("code/app");
    // Both .git entries are files, and the path inside tells them apart: one leads to
    // .git/worktrees, the other to .git/modules. The worktree's target lies outside the temporary
    // home and is not created here.
    writeText(home.path() / "code/lane/.git", "gitdir: /x/code/app/.git/worktrees/lane\n");
    writeText(home.path() / "code/app/vendor/lib/.git", "gitdir: ../../.git/modules/vendor/lib\n");
    // A real directory this time, which is what separates the repository from the two folders
    // whose .git is a file.
    std::filesystem::create_directories(home.path() / "code/app/.git");
    EXPECT_TRUE(WorkspaceFilter::isLinkedGitWorktree(worktree));
    EXPECT_FALSE(WorkspaceFilter::isLinkedGitWorktree(submodule));
    EXPECT_FALSE(WorkspaceFilter::isLinkedGitWorktree(repo));
    EXPECT_TRUE(WorkspaceFilter::hasOwnGitDirectory(repo));
    EXPECT_FALSE(WorkspaceFilter::hasOwnGitDirectory(worktree));
    EXPECT_FALSE(WorkspaceFilter::isValidUserWorkspace(worktree));
    // Lying inside another repository does not disqualify a submodule.
    EXPECT_TRUE(WorkspaceFilter::isValidUserWorkspace(submodule));
}

TEST_F(WorkspaceFilterTest, DropsFoldersThatOnlyHoldOtherWorkspaces) {
    // Creating box/deep/b also creates box/deep, so the path in deep exists without a call of its
    // own.
    const std::string box = folder("box"), a = folder("box/a"), b = folder("box/deep/b"),
                      deep = box + "/deep";
    // Two kept folders inside box make it a mere container; with one, as in the next check, it
    // stays.
    EXPECT_EQ(WorkspaceFilter::filterUserWorkspaces({box, a, b}), (std::vector<std::string>{a, b}));
    EXPECT_EQ(WorkspaceFilter::filterUserWorkspaces({box, a}), (std::vector<std::string>{box, a}));
    // The count runs over every kept folder, also one that is dropped itself.
    folder("box/deep/c");
    // Here deep holds b and c, and box holds deep, b and c, so both containers go.
    EXPECT_EQ(WorkspaceFilter::filterUserWorkspaces({box, deep, b, box + "/deep/c"}),
              (std::vector<std::string>{b, box + "/deep/c"}));
    // A .git directory makes box a project in its own right, so it stays although it still holds a
    // and b.
    std::filesystem::create_directories(home.path() / "box/.git");
    EXPECT_EQ(WorkspaceFilter::filterUserWorkspaces({a, box, b}), (std::vector<std::string>{a, box, b}));
}

TEST(WorkspaceMatrixRecords, JsonFormRoundTripsAndRequiresEveryKey) {
    WorkspaceMatrixEntry entry{"/w/p",
                               "p",
                               3,
                               1,
                               {{"x", AgentKind::pylonNative, "X", "m", {"m", "n"}, 3, true},
                                {"y", AgentKind::codex, "Y", "default", {"default"}, 0, false}}};
    Json j = entry;
    // The stored name differs from the enumerator pylonNative, so renaming either must not disturb
    // the other.
    EXPECT_EQ(j["agents"][0]["kind"], "pylonAgent");
    // The sizes catch an extra key, which the round trip below could let through.
    EXPECT_EQ(j["agents"][0].size(), 7u);
    EXPECT_EQ(j.size(), 5u);
    EXPECT_EQ(j.get<WorkspaceMatrixEntry>(), entry);
    for (const char* key : {"path", "name", "totalSessions", "detectedAgentCount", "agents"}) {
        // Each round starts from a full copy, so exactly one key is missing when decoding throws.
        Json missing = j;
        missing.erase(key);
        EXPECT_THROW(missing.get<WorkspaceMatrixEntry>(), DecodeError) << key;
    }
    for (const char* key : {"agentID", "kind", "displayName", "defaultModel", "availableModels",
                            "sessionCount", "hasNativeSessions"}) {
        Json missing = j;
        // Taking the key from the second agent proves that decoding checks beyond the first
        // element.
        missing["agents"][1].erase(key);
        EXPECT_THROW(missing.get<WorkspaceMatrixEntry>(), DecodeError) << key;
    }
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
    // This folder, like Beta and sub, is absent from the configured workspaces; a stored session
    // is enough to bring it in.
    sessions.create("x", folder("only-session"), "", "", "", true);

    ZervaConfig config;
    config.agents = {agent("x", "Xeno"), agent("y", "yak"), agent("off", "Off", false),
                     agent("chat", "C", true, false)};
    // The two spellings of gamma must end up as one entry.
    config.workspaces = {gamma, alpha, "~/gamma"};

    std::vector<WorkspaceMatrixEntry> matrix = WorkspaceFilter::buildWorkspaceMatrix(config, sessions);
    std::vector<std::string> names;
    for (const auto& entry : matrix)
        names.push_back(entry.name);
    // More sessions come first, then the name: Beta has 3, the next three have 1 each, and alpha
    // has 0 because its one session belongs to a disabled agent.
    ASSERT_EQ(names, (std::vector<std::string>{"Beta", "gamma", "only-session", "sub", "alpha"}));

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
    ASSERT_FALSE(matrix[4].agents.empty());
    EXPECT_EQ(matrix[4].agents[0].displayName, "Xeno"); // ties keep name order, ignoring case
}

// A native session the gateway resumed (a stored session names it as its external id) counts once.
TEST_F(WorkspaceFilterTest, MatrixCountsAResumedNativeSessionOnce) {
    const std::string app = folder("app");
    testing::writeClaudeTranscript(home.path(), "p", "native-1", {testing::claudeUser("hi", app)});
    testing::writeClaudeTranscript(home.path(), "p", "native-2", {testing::claudeUser("more", app)});
    SessionStore sessions(home.dataRoot());
    const PylonSession resumed = sessions.create("claude-code", app, "", "", "", true);
    // This link is what joins the two records: 2 stored plus 2 native sessions, less the shared
    // one, gives 3.
    sessions.setExternalSessionID(resumed.id, "native-1");
    sessions.create("claude-code", app, "", "", "", true);

    AgentProfile claude("claude-code", AgentKind::claudeCode);
    claude.displayName = "Claude Code";
    claude.enabled = true;
    claude.supportsWorkspaces = true;
    ZervaConfig config;
    config.agents = {claude, agent("x", "Xeno")};

    const std::vector<WorkspaceMatrixEntry> matrix = WorkspaceFilter::buildWorkspaceMatrix(config, sessions);
    ASSERT_EQ(matrix.size(), 1u);
    EXPECT_EQ(matrix[0].path, app);
    ASSERT_EQ(matrix[0].agents.size(), 2u);
    const WorkspaceAgentSummary& summary = matrix[0].agents[0];
    EXPECT_EQ(summary.agentID, "claude-code");
    EXPECT_EQ(summary.sessionCount, 3); // two stored, plus native-2
    EXPECT_TRUE(summary.hasNativeSessions);
    EXPECT_EQ(matrix[0].totalSessions, 3);
}

// Both sorts order names ignoring letter case; configuration order alone would give the other order.
TEST_F(WorkspaceFilterTest, MatrixNameOrderIgnoresCase) {
    const std::string upper = folder("Beta"), lower = folder("alpha");
    SessionStore sessions(home.dataRoot());
    ZervaConfig config;
    config.agents = {agent("y", "Yak"), agent("x", "xeno")};
    // With no sessions stored, each count is 0 and the name alone decides. A bytewise comparison
    // would put "Beta" before "alpha" and "Yak" before "xeno", since capitals have lower codes.
    config.workspaces = {upper, lower};
    const std::vector<WorkspaceMatrixEntry> matrix = WorkspaceFilter::buildWorkspaceMatrix(config, sessions);
    ASSERT_EQ(matrix.size(), 2u);
    EXPECT_EQ(matrix[0].name, "alpha");
    EXPECT_EQ(matrix[1].name, "Beta");
    for (const WorkspaceMatrixEntry& entry : matrix) {
        ASSERT_EQ(entry.agents.size(), 2u);
        EXPECT_EQ(entry.agents[0].displayName, "xeno") << entry.name;
        EXPECT_EQ(entry.agents[1].displayName, "Yak") << entry.name;
    }
}

} // namespace
} // namespace zerva
