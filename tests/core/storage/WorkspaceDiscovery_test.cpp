/*
 * Checks the list of workspace folders that NativeSessionReader::discoveredWorkspaces derives from
 * the files agents leave in the home folder. Each test builds a temporary home, plants registries,
 * transcripts or databases in it, then asks for one agent kind and compares the whole vector, so
 * order counts as much as content. The TempHome has to be constructed before any path is built,
 * because the planted stores and the folders they name live beneath it. Candidate folders are
 * really created on disk, since a path that no longer exists is dropped from the result.
 */
#include "core/storage/NativeSessionReader.hpp"
#include "support/NativeStoreFixtures.hpp"
#include "support/TempHome.hpp"

#include <gtest/gtest.h>

using namespace zerva;
using namespace zerva::testing;
namespace fs = std::filesystem;

namespace {

// Creates home/code/<name> and returns its path.
std::string folder(const TempHome& home, const std::string& name) {
    auto path = home.path() / "code" / name;
    fs::create_directories(path);
    return path.string();
}

} // namespace

TEST(WorkspaceDiscovery, RegistriesFirstThenSessionFoldersEachOnce) {
    TempHome home;
    const std::string h = home.path().string();
    const std::string a = folder(home, "a"), b = folder(home, "b"), c = folder(home, "c"),
                      d = folder(home, "d"), e = folder(home, "e");
    // This file and the PYLON folder below both exist, so their absence from the result shows that
    // they are refused for what they are, not for being missing.
    writeText(home.path() / "code/file.txt", "not a folder");
    fs::create_directories(home.path() / ".claude/PYLON");
    // Newest first per project folder: c, then d (its folder's newest), then a written with a tilde.
    setMtime(writeClaudeTranscript(home.path(), "-p1", "s-a", {claudeUser("x", "~/code/a")}), 1'700'000'700);
    // Times are set explicitly because files written within one test run could otherwise share a
    // modification time and leave the order open.
    setMtime(writeClaudeTranscript(home.path(), "-p2", "s-c", {claudeUser("x", c)}), 1'700'001'000);
    setMtime(writeClaudeTranscript(home.path(), "-p3", "s-d", {claudeUser("x", d)}), 1'700'000'900);
    // An older transcript in the same project folder as d. Its folder e is in no registry, and it
    // comes out last, after the registry's b.
    setMtime(writeClaudeTranscript(home.path(), "-p3", "s-e", {claudeUser("x", e)}), 1'700'000'800);
    Json projects = Json::object();
    // Only b adds something new here. The key for a has a trailing slash and must merge with the
    // tilde form from the transcript; the deleted folder, the home folder in both spellings, the
    // temporary folders, the plain file and the PYLON folder must all be left out.
    for (const std::string& key : {a + "/", b, h + "/code/deleted", h, h + "/", std::string("/tmp"),
                                   std::string("/private/tmp"), h + "/code/file.txt", h + "/.claude/PYLON"})
        projects[key] = Json::object();
    writeText(home.path() / ".claude.json", Json{{"projects", projects}}.dump());

    EXPECT_EQ(NativeSessionReader::discoveredWorkspaces(AgentKind::claudeCode),
              (std::vector<std::string>{c, d, a, b, e}));
    // The transcript still names d, so only the check on disk can drop it.
    fs::remove(d);
    EXPECT_EQ(NativeSessionReader::discoveredWorkspaces(AgentKind::claudeCode),
              (std::vector<std::string>{c, a, b, e}))
        << "a folder deleted since is left out";
}

TEST(WorkspaceDiscovery, KindsAndTheirSources) {
    TempHome home;
    const std::string db = folder(home, "from-db"), project = folder(home, "from-project"),
                      session = folder(home, "from-session");
    makeDatabase(home.path() / ".gemini/antigravity/conversation_summaries.db",
                 std::string(kAntigravitySummariesSchema) +
                     "INSERT INTO conversation_summaries VALUES ('c1', 't', '', 1, '2025-01-01T00:00:00Z', " +
                     sqlQuoted(Json::array({"file://" + db}).dump()) + ", NULL, 0);");
    // Here folderUri holds a bare path without a scheme, which is accepted as well.
    writeText(home.path() / ".gemini/config/projects/p.json",
              Json{{"projectResources", {{"resources", Json::array({{{"folderUri", project}}})}}}}.dump());
    makeDatabase(
        home.path() / ".local/share/opencode/opencode.db",
        std::string(kOpenCodeSchema) + "INSERT INTO session VALUES ('o1', " + sqlQuoted(session) +
            ", 't', 1, '', NULL, NULL); INSERT INTO session VALUES ('o2', '', 't', 2, '', NULL, NULL);");
    EXPECT_EQ(NativeSessionReader::discoveredWorkspaces(AgentKind::antigravity),
              (std::vector<std::string>{db, project}));
    EXPECT_EQ(NativeSessionReader::discoveredWorkspaces(AgentKind::opencode),
              std::vector<std::string>{session})
        << "only its sessions' folders; the one without a folder lists the home folder, which is refused";
    // Hermes does have a source, its projects.db, but this home has none, so its list is empty
    // like the others.
    for (AgentKind kind : {AgentKind::gemini, AgentKind::gpt, AgentKind::claudeAI, AgentKind::aider,
                           AgentKind::customAgent, AgentKind::hermes, AgentKind::codex})
        EXPECT_TRUE(NativeSessionReader::discoveredWorkspaces(kind).empty()) << rawValue(kind);
}

TEST(WorkspaceDiscovery, CutAtSixtyFourInDiscoveryOrder) {
    TempHome home;
    std::string sql = kHermesProjectsSchema;
    std::vector<std::string> expected;
    // Seventy folders exceed the cap. The number stored with each falls from 1000 for w100 to 931
    // for w169, so the expected list is the first ones in loop order; with a cap of 64 it ends at
    // w163.
    for (int i = 0; i < 70; ++i) {
        const std::string path = folder(home, "w" + std::to_string(100 + i));
        sql +=
            "INSERT INTO project_folders VALUES (" + sqlQuoted(path) + ", " + std::to_string(1000 - i) + ");";
        if (expected.size() < NativeSessionReader::kDiscoveredWorkspaceCap) expected.push_back(path);
    }
    makeDatabase(home.path() / ".hermes/projects.db", sql);
    EXPECT_EQ(NativeSessionReader::discoveredWorkspaces(AgentKind::hermes), expected);
}
