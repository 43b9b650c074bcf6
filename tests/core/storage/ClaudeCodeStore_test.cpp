/*
 * Checks how Claude Code transcripts, the JSONL files in the project folders under
 * .claude/projects, are listed, loaded as messages and searched for workspace folders. Each test
 * writes transcripts to a TempHome and then asks NativeSessionReader about them. Listing reads
 * only the head of a file to find a title and a folder, while loading goes through its records and
 * builds messages, so the two are tested with different fixtures. File ages are set explicitly
 * wherever order matters.
 */
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/NativeStores.hpp"
#include "support/NativeStoreFixtures.hpp"
#include "support/TempHome.hpp"

#include <algorithm>
#include <gtest/gtest.h>

using namespace zerva;
using namespace zerva::testing;
namespace fs = std::filesystem;

namespace {} // namespace

// The cap counts sessions that are returned, not files that are opened, so a filter can reach
// transcripts that the unfiltered list leaves out.
TEST(ClaudeCodeStore, ListsNewestFirstUpToTheCapCountingOnlyFilterMatches) {
    TempHome home;
    // 160 transcripts; even ones in /w/even. Ages make s000 the newest.
    for (int i = 0; i < 160; ++i) {
        // Eight bytes are enough: the longest id, such as s159, takes four characters and the
        // closing zero.
        char id[8];
        std::snprintf(id, sizeof id, "s%03d", i);
        // Every third transcript goes to p0 and the others to p1, so a correct order needs sorting
        // across project folders and not just within one.
        auto path =
            writeClaudeTranscript(home.path(), i % 3 == 0 ? "p0" : "p1", id,
                                  {claudeUser("task " + std::to_string(i), i % 2 ? "/w/odd" : "/w/even")});
        setAge(path, 100 + i);
    }
    auto all = NativeSessionReader::listClaudeSessions("claude-code", "");
    // The ids below show the cap at work: s000 to s149 are 150 sessions, and the ten oldest are
    // left out. The test stops here on a mismatch, before front and back are used.
    ASSERT_EQ(all.size(), NativeSessionReader::kClaudeListingCap);
    EXPECT_EQ(all.front().id, "s000");
    EXPECT_EQ(all.back().id, "s149");
    // The comparison is strict, so neighbours with equal dates would pass; only a newer session
    // after an older one fails.
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                               [](const auto& a, const auto& b) { return a.updatedAt > b.updatedAt; }));
    // With a filter, older transcripts are opened until the matches run out (80 of them).
    auto even = NativeSessionReader::listClaudeSessions("claude-code", "/w/even");
    ASSERT_EQ(even.size(), 80u);
    // s158 lies behind the first 150 files, so it is found only if the files that do not match are
    // left out of the count.
    EXPECT_EQ(even.back().id, "s158");
}

TEST(ClaudeCodeStore, SummaryFields) {
    TempHome home;
    // After trimming, the title has 38 letters and seven Chinese characters, so the cut at 40
    // falls between characters that take several bytes each in UTF-8.
    const std::string longTitle = "  " + std::string(38, 'x') + "會話溢出的部分  ";
    // The first three records must not give a title: one is a summary, one holds only a tool
    // result and one has blank text. The third does name a folder, which the fourth replaces.
    auto path = writeClaudeTranscript(
        home.path(), "-w-app", "abc",
        {
            {{"type", "summary"}, {"summary", "ignored"}},
            claudeUser(Json::array({{{"type", "tool_result"}, {"content", "only a result"}}})),
            claudeUser(Json::array({{{"type", "text"}, {"text", "   "}}}), "/w/first"),
            claudeUser(Json::array({{{"type", "image"}}, {{"type", "text"}, {"text", longTitle}}}),
                       "/w/app/"),
            claudeUser("later prompt", "/w/later"),
        });
    // Both dates of the session are expected to equal this file time.
    setMtime(path, 1'700'000'000);
    auto sessions = NativeSessionReader::listClaudeSessions("my-claude", "");
    ASSERT_EQ(sessions.size(), 1u);
    const PylonSession& s = sessions[0];
    EXPECT_EQ(s.id, "abc");
    EXPECT_EQ(s.externalSessionID, "abc");
    EXPECT_EQ((s.agentID + "|" + s.provider + "|" + s.model), "my-claude|my-claude|");
    // 38 letters and two Chinese characters make 40. Counting bytes would cut earlier, since each
    // of the two takes three.
    EXPECT_EQ(s.title, std::string(38, 'x') + "會話");
    // /w/first was known before there was a title, so reading went on and the folder of the titled
    // record replaced it. /w/later comes after the stop.
    EXPECT_EQ(s.cwd, "/w/app") << "reading stops once title and a folder are known";
    EXPECT_EQ(Dates::unixWholeSeconds(s.createdAt), 1'700'000'000);
    EXPECT_EQ(s.createdAt, s.updatedAt);
    EXPECT_EQ(std::make_pair(s.revision, s.generation), std::make_pair(int64_t{1}, int64_t{1}));
    // Listing fills in the summary only; messages have to be loaded separately.
    EXPECT_TRUE(s.messages.empty());
}

TEST(ClaudeCodeStore, WhichTranscriptsAreListed) {
    TempHome home;
    // Without a folder in the transcript the session is still listed, with the home folder as cwd.
    writeClaudeTranscript(home.path(), "p", "no-cwd", {claudeUser("hi")});
    // An assistant's text does not serve as a title, and a transcript without a title is not
    // listed.
    writeClaudeTranscript(home.path(), "p", "no-user-text", {claudeAssistant("only me")});
    writeClaudeTranscript(home.path(), "p", "agent-sub", {claudeUser("sub agent", "/w")});
    writeText(home.path() / ".claude/projects/p/notes.txt",
              jsonLines({claudeUser("not a transcript", "/w")}));
    // The first line is not JSON and the second is JSON but not an object; neither gives a record,
    // and neither may break the listing of the other files.
    writeText(home.path() / ".claude/projects/p/broken.jsonl", "{not json\n[1,2]\n");
    // The title lies beyond the first 64 KiB: not listed.
    writeText(home.path() / ".claude/projects/p/late-title.jsonl",
              jsonLines({claudeAssistant(std::string(70'000, 'z'))}) +
                  jsonLines({claudeUser("too late", "/w")}));
    auto sessions = NativeSessionReader::listClaudeSessions("claude-code", "");
    ASSERT_EQ(ids(sessions), std::vector<std::string>{"no-cwd"});
    EXPECT_EQ(sessions[0].cwd, home.path().string());
    // An "agent-" transcript is never listed but still loads.
    auto sub = NativeSessionReader::loadClaudeMessages("agent-sub");
    ASSERT_TRUE(sub);
    EXPECT_EQ(contents(*sub), std::vector<std::string>{"user:sub agent"});
}

// Covers the forms a record's content can take: plain text, blocks of thinking, text and tool use,
// tool results and attachments, together with records that must give no message.
TEST(ClaudeCodeStore, RecordsBecomeMessages) {
    TempHome home;
    writeText(home.path() / "Pictures/a.png", "png");
    // In the record with attachments, only files with a usable local path are to be kept: the
    // embedded base64 data, the relative docs/a.pdf and the web address have none. "IMAGE" in
    // capitals counts as an image.
    writeClaudeTranscript(
        home.path(), "p", "s1",
        {
            claudeUser("  first question  ", "/w", "2024-05-01T10:00:00Z"),
            claudeAssistant(
                Json::array({{{"type", "thinking"}, {"thinking", "let me think"}},
                             {{"type", "text"}, {"text", "the answer"}},
                             {{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}}),
                "2024-05-01T10:00:01.250Z"),
            claudeUser(Json::array({{{"type", "tool_result"}, {"content", "ls output"}}})),
            claudeAssistant(Json::array({{{"type", "thinking"}, {"thinking", "only thinking"}}})),
            claudeUser(Json::array({
                {{"type", "text"}, {"text", "see these"}},
                {{"type", "image"}, {"path", "~/Pictures/a.png"}},
                {{"type", "image"}, {"source", {{"type", "base64"}, {"data", "iVBORw0KGgo="}}}},
                {{"type", "IMAGE"}, {"source", {{"path", "/abs/b.png"}}}},
                {{"type", "document"}, {"path", "docs/a.pdf"}},
                {{"type", "file"}, {"file_path", "file:///srv/report%20final.pdf"}},
                {{"type", "image"}, {"url", "https://example.invalid/x.png"}},
            })),
            {{"type", "system"}, {"message", {{"content", "system note"}}}},
            {{"type", "assistant"}, {"message", "not an object"}},
            claudeAssistant("   "),
        });
    // Junk lines between records are passed over.
    {
        auto path = home.path() / ".claude/projects/p/s1.jsonl";
        // readText finishes before writeText replaces the file, so the old records survive between
        // the junk lines.
        writeText(path, "garbage\n\n" + readText(path) + "[]\n");
    }
    auto messages = NativeSessionReader::loadClaudeMessages("s1");
    ASSERT_TRUE(messages);
    const std::string h = home.path().string();
    // The tool message comes before the text of its own record, although the tool block stands
    // last in it. The tool result, the system record, the message that is not an object and the
    // blank answer give nothing.
    EXPECT_EQ(contents(*messages), (std::vector<std::string>{
                                       "user:first question",
                                       "tool:Bash",
                                       "assistant:the answer",
                                       "assistant:",
                                       "user:see these\n@image:<" + h +
                                           "/Pictures/a.png>\n@image:</abs/b.png>\n"
                                           "@file:/srv/report final.pdf",
                                   }));
    const auto& m = *messages;
    EXPECT_EQ(m[0].reasoning, std::nullopt);
    // This is 2024-05-01 10:00:00 UTC, the timestamp of the first record.
    EXPECT_EQ(Dates::unixWholeSeconds(m[0].createdAt), 1'714'557'600);
    EXPECT_EQ(m[1].toolName, "Bash");
    EXPECT_EQ(m[1].toolStatus, "done");
    // Both messages come from one record and share its timestamp, so only their place in the list
    // keeps them in order.
    EXPECT_EQ(m[1].createdAt, m[2].createdAt);
    EXPECT_EQ(m[2].reasoning, "let me think");
    // The remainder by a million leaves the part below one second in microseconds: .250 s is
    // 250,000. Rounding to whole seconds would give 0.
    EXPECT_EQ(m[2].createdAt.time_since_epoch().count() % 1'000'000, 250'000);
    // A record with nothing but thinking still becomes a message, with empty content.
    EXPECT_EQ(m[3].reasoning, "only thinking");
    EXPECT_NE(m[0].id, m[2].id);
    // Lowercasing leaves the id unchanged, so it contains no capitals.
    EXPECT_EQ(m[0].id, Text::lowercase(m[0].id));
    // Ids are fresh on every load.
    EXPECT_NE(NativeSessionReader::loadClaudeMessages("s1")->front().id, m[0].id);
}

TEST(ClaudeCodeStore, LoadRefusals) {
    TempHome home;
    // The file exists and its lines are valid JSON, but a blank answer and a summary give no
    // message.
    writeClaudeTranscript(home.path(), "p", "empty", {claudeAssistant("   "), {{"type", "summary"}}});
    // The last line is a single byte that cannot occur in UTF-8; the valid record before it has to
    // survive.
    writeText(home.path() / ".claude/projects/p/bad-utf8.jsonl", jsonLines({claudeUser("x")}) + "\xff\n");
    EXPECT_EQ(NativeSessionReader::loadClaudeMessages("empty"), std::nullopt) << "no message is none";
    EXPECT_EQ(contents(*NativeSessionReader::loadClaudeMessages("bad-utf8")),
              std::vector<std::string>{"user:x"})
        << "a line that does not decode costs only itself";
    EXPECT_EQ(NativeSessionReader::loadClaudeMessages("missing"), std::nullopt);
}

TEST(ClaudeCodeStore, TheFirstProjectFolderWinsForARepeatedID) {
    TempHome home;
    writeClaudeTranscript(home.path(), "a-project", "dup", {claudeUser("from a")});
    writeClaudeTranscript(home.path(), "b-project", "dup", {claudeUser("from b")});
    // Only the copy in a-project is loaded; the records of the two files are not joined.
    EXPECT_EQ(contents(*NativeSessionReader::loadClaudeMessages("dup")),
              std::vector<std::string>{"user:from a"});
}

TEST(ClaudeCodeStore, FolderReaders) {
    TempHome home;
    auto old = writeClaudeTranscript(home.path(), "p1", "old", {claudeUser("x", "/w/one/")});
    auto newest = writeClaudeTranscript(home.path(), "p1", "newest", {claudeUser("x")}); // names no folder
    // The folder may come from a record of any type, here one that is neither a user nor an
    // assistant record.
    auto two = writeClaudeTranscript(home.path(), "p2", "s", {{{"type", "meta"}, {"cwd", "/w/two"}}});
    // Sub-agent transcripts do not count as a source of folders, so /w/agent is missing from the
    // result.
    writeClaudeTranscript(home.path(), "p3", "agent-x", {claudeUser("x", "/w/agent")});
    // Ages of 10, 30 and 50 put p2 between the two transcripts of p1, so the order of the result
    // shows which date p1 was given.
    setAge(old, 50);
    setAge(newest, 10);
    setAge(two, 30);
    EXPECT_EQ(NativeSessionReader::extractClaudeCwd(old), "/w/one");
    EXPECT_EQ(NativeSessionReader::extractClaudeCwd(newest), std::nullopt);
    // p1's folder comes from its second-newest transcript and takes that transcript's date.
    EXPECT_EQ(NativeSessionReader::readClaudeProjectSubdirWorkspaces(home.path().string()),
              (std::vector<std::string>{"/w/two", "/w/one"}));

    EXPECT_TRUE(NativeSessionReader::readClaudeRegisteredProjects(std::nullopt).empty());
    // The folders are the keys of the projects object and their values play no part. The blank key
    // is to be dropped, the trailing slash cut and ~ expanded.
    writeText(home.path() / ".claude.json",
              Json{{"projects", {{"/w/one/", {}}, {"~/code", {}}, {"   ", {}}}}, {"other", 1}}.dump());
    auto projects = NativeSessionReader::readClaudeRegisteredProjects(std::nullopt);
    std::vector<std::string> expected = {home.path().string() + "/code", "/w/one"};
    // Both lists are sorted because the order of registered projects is not part of what is
    // checked here.
    std::sort(projects.begin(), projects.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(projects, expected);
    // A list in place of the object gives no folders, even though its entry looks like one.
    writeText(home.path() / ".claude.json", R"({"projects": ["/w"]})");
    EXPECT_TRUE(NativeSessionReader::readClaudeRegisteredProjects(std::nullopt).empty());
}

// Runs the listing, loading, status, fingerprint and folder calls for this agent and checks that
// none of them alters the home folder.
TEST(ClaudeCodeStore, ReadingChangesNoFile) {
    TempHome home;
    auto path =
        writeClaudeTranscript(home.path(), "p", "s1", {claudeUser("hi", "/w"), claudeAssistant("yo")});
    setAge(path, 3);
    writeText(home.path() / ".claude.json", R"({"projects": {"/w": {}}})");
    // Must stay below the fixture writes and setAge, or their own changes would count as
    // differences.
    const auto before = treeState(home.path());
    NativeSessionReader::listSessions(AgentKind::claudeCode, "claude-code", std::string("/w"));
    NativeSessionReader::loadMessages("s1", AgentKind::claudeCode);
    NativeSessionReader::findSession("s1", AgentKind::claudeCode, "claude-code");
    NativeSessionReader::isDesktopSessionActivelyRunning("s1", AgentKind::claudeCode);
    NativeSessionReader::desktopSessionFileFingerprint("s1", AgentKind::claudeCode);
    NativeSessionReader::nativeSessionIndexFingerprint(AgentKind::claudeCode);
    NativeSessionReader::readClaudeProjectSubdirWorkspaces(std::nullopt);
    NativeSessionReader::readClaudeRegisteredProjects(std::nullopt);
    EXPECT_EQ(treeState(home.path()), before);
}

// Places one user record around the 64 KiB bound to pin down, to the byte, which last line still
// counts.
TEST(ClaudeCodeStore, SummariesReadOnlyTheFirst64KiB) {
    TempHome home;
    constexpr size_t limit = 65'536;
    // Kept as finished text, because the cases need its exact length in bytes to place it.
    const std::string user = claudeUser("bounded title", "/w/bound").dump();
    // A first record padded so that the user record starts at `start` and is `user.size()` long.
    auto padded = [&](size_t start) {
        Json filler = {{"type", "meta"}, {"pad", ""}};
        // The length of the filler line with an empty pad, line feed included. A start smaller
        // than this would make the unsigned subtraction below wrap around.
        const size_t bare = filler.dump().size() + 1;
        // Each p adds exactly one byte to the JSON text, so the line with its line feed is bare +
        // (start - bare) = start bytes long.
        filler["pad"] = std::string(start - bare, 'p');
        return filler.dump() + "\n";
    };
    struct Case {
        std::string name, text;
        bool listed;
    } cases[] = {
        // The user record ends at byte 65,535 and its line feed is the block's last byte.
        {"ends at the bound", padded(limit - user.size() - 1) + user + "\n" + std::string(100, 'z'), true},
        // One byte later the line feed falls outside the block: the line is cut and dropped.
        {"cut by the bound", padded(limit - user.size()) + user + "\n", false},
        // A file shorter than the block keeps its last line even without a line feed.
        {"short file without a final line feed", padded(1000) + user, true},
    };
    for (const auto& c : cases) {
        // Every case overwrites the same file, so a listing sees one transcript and nothing is
        // left from the case before.
        writeText(home.path() / ".claude/projects/p/s.jsonl", c.text);
        auto sessions = NativeSessionReader::listClaudeSessions("claude-code", "");
        ASSERT_EQ(sessions.size(), c.listed ? 1u : 0u) << c.name;
        // The fields are checked only when a session is expected, since otherwise the list is
        // empty and has no first element.
        if (c.listed) {
            EXPECT_EQ(sessions[0].title, "bounded title") << c.name;
            EXPECT_EQ(sessions[0].cwd, "/w/bound") << c.name;
        }
    }
    // Invalid UTF-8 in a head becomes U+FFFD.
    writeText(home.path() / ".claude/projects/p/s.jsonl",
              "{\"type\":\"user\",\"cwd\":\"/w\",\"message\":{\"content\":\"caf\xC3 ok\"}}\n");
    auto sessions = NativeSessionReader::listClaudeSessions("claude-code", "");
    ASSERT_EQ(sessions.size(), 1u);
    // The byte C3 opens a sequence of two bytes, but a space follows, so only that byte is
    // replaced. The space and the rest of the line are kept and the record still parses.
    EXPECT_EQ(sessions[0].title, "caf\xEF\xBF\xBD ok");
}
