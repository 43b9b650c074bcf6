/*
 * Tests the parts of NativeSessionReader that the stores share: path, id and date parsing,
 * decoding of a file's first block, listing and lookup across stores, and read-only SQLite access.
 * The pure functions are driven by tables of inputs and expected results. The store tests write
 * Claude Code transcripts into a TempHome and read them back through the public calls, so the home
 * must exist before a transcript is written. The database tests pass explicit paths and compare
 * file states around the read.
 */
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/NativeStoreSupport.hpp"
#include "support/NativeStoreFixtures.hpp"
#include "support/TempHome.hpp"

#include <algorithm>
#include <gtest/gtest.h>

using namespace zerva;
using zerva::testing::TempHome;

// Covers trimming, "~" expansion, file URLs and trailing slashes. Only a bare "~" or "~/" expands,
// so "~bob/x" stays. Dot segments are kept as written: "/a/./b/../c//" loses just its final
// slashes. Slashes alone shrink to "/" and never to an empty path.
TEST(NativeSessionReader, NormalizePath) {
    TempHome home;
    const std::string h = home.path().string();
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  ~/proj/  ", h + "/proj"},
        {"~", h},
        {"~bob/x", "~bob/x"},
        {"file:///tmp/a%20b/", "/tmp/a b"},
        {"file:///tmp/x?query#frag", "/tmp/x"},
        {"file://localhost/srv/repo", "/srv/repo"},
        {"file:///tmp/100%", "/tmp/100%"},         // a broken escape is kept as written
        {"file://bad host/a%20b", "bad host/a b"}, // no URL: the rest, decoded
        {"file://example.com/x", "example.com/x"}, // another machine's file is no local path
        {"file://", ""},
        {"/", "/"},
        {"///", "/"},
        {"/a/./b/../c//", "/a/./b/../c"},
        {"", ""},
        {" \t\n ", ""},
        {"relative/dir/", "relative/dir"},
        {"/home/u/code", "/home/u/code"},
        {"/home/u/code ", "/home/u/code"},
        {"/home/u/code\u3000", "/home/u/code"}, // a wide blank at the end
        {"/home/u/项目", "/home/u/项目"},
        {"/home/u/a\r\n", "/home/u/a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NativeSessionReader::normalizePath(c.in), c.out) << c.in;
}

TEST(NativeSessionReader, SafeSessionIDs) {
    std::string longest;
    // This character takes three bytes in UTF-8, so the string is 768 bytes long but 256
    // characters.
    for (int i = 0; i < 256; ++i)
        longest += "會";
    // The limit counts characters, not bytes: the 768-byte id passes and one more "x" fails.
    // Blanks around an id are tolerated, but an id of blanks alone is not. Slashes, backslashes,
    // NUL and ".." anywhere are refused, even inside "x..y". The NUL case needs the explicit
    // length, since the literal would otherwise end after "a".
    struct Case {
        std::string id;
        bool safe;
    } cases[] = {
        {"abc", true},
        {"  abc  ", true},
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {longest, true},
        {longest + "x", false},
        {"", false},
        {"   ", false},
        {"a/b", false},
        {"a\\b", false},
        {"..", false},
        {"x..y", false},
        {std::string("a\0b", 3), false},
        {std::string(256, 'a'), true},
        {std::string(257, 'a'), false},
        {"a\tb", true},
        {"a b", true},
        {"\u3000abc", true},
        {"a~b_c.d", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NativeSessionReader::isSafeSessionID(c.id), c.safe) << c.id;
}

TEST(NativeSessionReader, FlexibleDates) {
    using std::chrono::microseconds;
    const int64_t base = 1'714'557'600; // 2024-05-01T10:00:00Z
    // An empty micros value means that the text must be rejected. A date needs a time and a zone
    // to be accepted; a space may replace the "T". Offsets are removed to reach UTC: 10:00 at
    // +08:00 is 02:00, eight hours before base, and 12:30 at -02:30 is 15:00, five hours after it.
    struct Case {
        std::optional<std::string> text;
        std::optional<int64_t> micros;
    } cases[] = {
        {"2024-05-01T10:00:00Z", base * 1'000'000},
        {"2024-05-01T10:00:00.123Z", base * 1'000'000 + 123'000},
        {"2024-05-01T10:00:00.5+00:00", base * 1'000'000 + 500'000},
        {"2024-05-01 10:00:00+08:00", (base - 8 * 3600) * 1'000'000},
        {"2024-05-01T12:30:00-02:30", (base + 5 * 3600) * 1'000'000},
        {"2024-02-29T00:00:00Z", 1'709'164'800LL * 1'000'000},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-05-01", std::nullopt},
        {"2024-05-01 10:00:00", std::nullopt},
        {"2024-05-01T10:00:00", std::nullopt},
        {"2024-05-01T10:00:00.Z", std::nullopt},
        {"2024-05-01T10:00:00Zjunk", std::nullopt},
        {"2024-13-01T10:00:00Z", std::nullopt},
        {"1714557600", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = NativeSessionReader::parseFlexibleDate(c.text);
        // Fatal, so that a wrongly accepted text stops here and the expected value is not read
        // while it is empty.
        ASSERT_EQ(parsed.has_value(), c.micros.has_value()) << c.text.value_or("<none>");
        if (parsed) {
            // The raw tick count is compared with microseconds, so this also pins the resolution
            // of the returned time point.
            EXPECT_EQ(parsed->time_since_epoch().count(), *c.micros) << *c.text;
        }
    }
}

TEST(NativeSessionReader, DecodePrefixLinesAtTheByteBounds) {
    constexpr size_t limit = NativeSessionReader::kPrefixBytes;
    const std::string firstLine = std::string(100, 'a') + "\n";
    // Gives exactly size bytes: a 101-byte first line including its line feed, then an unfinished
    // line of "b". The size must be at least 101, or the subtraction wraps around.
    auto block = [&](size_t size) { return firstLine + std::string(size - firstLine.size(), 'b'); };
    // A block of exactly limit bytes may have been cut from a longer file, so its unfinished last
    // line is dropped. One byte less means the file ended there, and the line is kept. A full
    // block without any line feed is kept whole, since dropping its only line would leave nothing.
    // Each invalid byte becomes U+FFFD, and so does a lone 0xE6, which starts a three-byte
    // character.
    struct Case {
        std::string name, bytes, text;
    } cases[] = {
        {"full block ending inside a line", block(limit), std::string(100, 'a')},
        {"one byte short keeps the line", block(limit - 1), block(limit - 1)},
        {"full block without a line feed", std::string(limit, 'c'), std::string(limit, 'c')},
        {"full block ending with a line feed", block(limit - 1) + "\n", block(limit - 1)},
        {"invalid UTF-8", "ok \xff\xfe end\n", "ok \xEF\xBF\xBD\xEF\xBF\xBD end\n"},
        {"a character cut at the bound", std::string(limit - 1, 'd') + "\xE6",
         std::string(limit - 1, 'd') + "\xEF\xBF\xBD"},
        {"empty", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NativeSessionReader::decodePrefixLines(c.bytes), c.text) << c.name;
}

namespace {

// A Claude Code transcript whose first user text is `title`, in `cwd`.
std::filesystem::path claudeSession(const TempHome& home, const std::string& id, const std::string& cwd,
                                    const std::string& title = "hello", const std::string& project = "p") {
    // The transcript has one user and one assistant entry, which is why the loading test expects
    // two messages. The assistant entry gets no folder here, so cwd comes from the user entry.
    return zerva::testing::writeClaudeTranscript(
        home.path(), project, id,
        {zerva::testing::claudeUser(title, cwd, "2024-05-01T10:00:00Z"),
         zerva::testing::claudeAssistant("answer to " + title)});
}

// Keeps the order of the listing; tests that do not care about order sort the result themselves.
std::vector<std::string> ids(const std::vector<PylonSession>& sessions) {
    std::vector<std::string> out;
    for (const auto& s : sessions)
        out.push_back(s.id);
    return out;
}

} // namespace

// "/a/bc" begins with the text "/a/b" but is not below it, so a plain prefix comparison would
// wrongly list "sibling". The parent folder has to stay out as well.
TEST(NativeSessionReader, FolderFilterKeepsTheTreeOnly) {
    TempHome home;
    claudeSession(home, "in-root", "/a/b");
    claudeSession(home, "in-child", "/a/b/c");
    claudeSession(home, "sibling", "/a/bc");
    claudeSession(home, "parent", "/a");
    using V = std::vector<std::string>;
    auto listed = [](std::optional<std::string> filter) {
        auto found = ids(NativeSessionReader::listSessions(AgentKind::claudeCode, "claude-code", filter));
        std::sort(found.begin(), found.end());
        return found;
    };
    for (const char* filter : {"/a/b", "/a/b/", "  /a/b  "})
        EXPECT_EQ(listed(std::string(filter)), (V{"in-child", "in-root"})) << filter;
    // A filter of blanks normalises to nothing and must act like no filter, not like a folder that
    // matches no session.
    const V all = {"in-child", "in-root", "parent", "sibling"};
    EXPECT_EQ(listed(std::nullopt), all);
    EXPECT_EQ(listed(std::string("   ")), all);
}

TEST(NativeSessionReader, RoomSessionsAreNeverListedOrFound) {
    TempHome home;
    // Both sessions share folder and text, so the id alone makes the difference.
    claudeSession(home, "space-room-turn", "/w/app");
    claudeSession(home, "plain", "/w/app");
    auto listed = NativeSessionReader::listSessions(AgentKind::claudeCode, "claude-code", std::nullopt);
    EXPECT_EQ(ids(listed), std::vector<std::string>{"plain"});
    // A direct lookup must refuse the session too; leaving it out of the list would not be enough
    // if it could still be found by id.
    EXPECT_FALSE(NativeSessionReader::findSession("space-room-turn", AgentKind::claudeCode, "claude-code"));
    EXPECT_TRUE(NativeSessionReader::findSession("plain", AgentKind::claudeCode, "claude-code"));
}

TEST(NativeSessionReader, KindsWithoutAStoreListNothingButLoadThroughTheirReader) {
    TempHome home;
    claudeSession(home, "c1", "/w/app", "from claude");
    for (AgentKind kind :
         {AgentKind::gemini, AgentKind::gpt, AgentKind::claudeAI, AgentKind::aider, AgentKind::pylonNative})
        EXPECT_TRUE(NativeSessionReader::listSessions(kind, "x", std::nullopt).empty()) << rawValue(kind);
    // claudeAI reads Claude Code first; hermes and aider reach it through the fallback chain.
    for (AgentKind kind : {AgentKind::claudeAI, AgentKind::hermes, AgentKind::aider, AgentKind::codex}) {
        // The transcript exists in the Claude Code store alone, so for codex, hermes and aider a
        // result proves that loading went on to other stores after their own had nothing.
        auto messages = NativeSessionReader::loadMessages("c1", kind);
        ASSERT_TRUE(messages) << rawValue(kind);
        ASSERT_EQ(messages->size(), 2u);
        EXPECT_EQ((*messages)[0].content, "from claude");
    }
    EXPECT_EQ(NativeSessionReader::loadMessages("nobody-knows-me", AgentKind::claudeCode), std::nullopt);
}

TEST(NativeSessionReader, FindSessionFallsBackToEveryStoreWithItsDefaultAgentID) {
    TempHome home;
    claudeSession(home, "c1", "/w/app");
    auto own = NativeSessionReader::findSession("c1", AgentKind::claudeCode, "my-claude");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->agentID, "my-claude");
    // The codex store has no such session, so the search moves on. The caller's "my-codex" must
    // not label a session from another store, which carries that store's default id instead.
    auto fallback = NativeSessionReader::findSession("c1", AgentKind::codex, "my-codex");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->agentID, "claude-code");
    EXPECT_EQ(fallback->provider, "claude-code");
    EXPECT_EQ(fallback->externalSessionID, "c1");
    // The lookup compares ids exactly. Blanks around an id pass the safety check, but they are not
    // trimmed to make a match.
    EXPECT_FALSE(NativeSessionReader::findSession(" c1", AgentKind::claudeCode, "my-claude"));
    EXPECT_FALSE(NativeSessionReader::findSession("c2", AgentKind::claudeCode, "my-claude"));
}

TEST(NativeSessionReader, UnsafeIDsLoadNothing) {
    TempHome home;
    claudeSession(home, "inside", "/w/app");
    // A transcript directly in the projects folder: "p/../x" would reach it.
    zerva::testing::writeClaudeTranscript(home.path(), ".", "x", {zerva::testing::claudeUser("hi", "/w")});
    std::string tooLong(257, 'x');
    // The length 7 keeps the NUL at the end. Without it the literal would be the valid id
    // "inside", whose transcript exists and would load.
    for (const std::string& id :
         {std::string(""), std::string("../x"), std::string("p/../x"), std::string(".."), std::string("a/b"),
          std::string("inside\0", 7), tooLong}) {
        for (AgentKind kind : {AgentKind::claudeCode, AgentKind::codex, AgentKind::hermes})
            EXPECT_EQ(NativeSessionReader::loadMessages(id, kind), std::nullopt) << id;
    }
    // The counterpart to the refusals: the store is readable, so the empty results above come from
    // the ids.
    EXPECT_TRUE(NativeSessionReader::loadMessages("inside", AgentKind::claudeCode));
}

TEST(NativeSessionReader, ReadOnlyDatabaseOpens) {
    TempHome home;
    const auto missing = home.path() / "missing.sqlite";
    bool ran = false;
    // When the open fails, the callback must not run in either mode, so callers can rely on
    // getting a usable handle.
    for (bool immutable : {false, true})
        NativeSessionReader::withReadOnlyDB(missing.string(), immutable, [&](sqlite3*) { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_FALSE(std::filesystem::exists(missing)) << "a read-only open never creates the database";

    // A path that needs escaping in a URI still opens in immutable mode.
    const auto odd = home.path() / "dir ?#%" / "state.sqlite";
    // In a URI the "?" would start the query, "#" the fragment and "%" an escape, so an unescaped
    // path would name a different file.
    std::filesystem::create_directories(odd.parent_path());
    zerva::testing::execSQL(odd, "CREATE TABLE t (x); INSERT INTO t VALUES (42);");
    for (bool immutable : {false, true}) {
        int value = 0;
        NativeSessionReader::withReadOnlyDB(odd.string(), immutable, [&](sqlite3* db) {
            NativeSessionReader::Statement s(db, "SELECT x FROM t;");
            // The value stays 0 if the open or the query fails, and the comparison with 42 then
            // reports it.
            if (s.step()) value = static_cast<int>(s.number(0));
        });
        EXPECT_EQ(value, 42) << immutable;
    }

    // A file that is no database: the normal open succeeds lazily, the query fails; nothing is written.
    const auto junk = home.path() / "junk.sqlite";
    zerva::testing::writeText(junk, "not a database");
    auto before = zerva::testing::treeState(home.path());
    // The statement cannot be prepared on this file, so step() has to return false at once;
    // otherwise the loop below would not end. The query then yields an empty vector instead of an
    // error.
    auto rows = NativeSessionReader::twoPassQuery<std::vector<int>>(junk.string(), [](sqlite3* db) {
        NativeSessionReader::Statement s(db, "SELECT 1 FROM t;");
        std::vector<int> out;
        while (s.step())
            out.push_back(1);
        return out;
    });
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(zerva::testing::treeState(home.path()), before);
}

TEST(NativeSessionReader, WriteAheadLogDatabaseWithoutItsLogIsReadWithoutCreatingFiles) {
    TempHome home;
    const auto db = home.path() / "wal.sqlite";
    // The database stays in write-ahead-log mode after closing because that mode is stored in the
    // file itself.
    zerva::testing::execSQL(db, "PRAGMA journal_mode=WAL; CREATE TABLE t (x); INSERT INTO t VALUES (7);");
    ASSERT_FALSE(std::filesystem::exists(db.string() + "-wal")) << "the last close removes the log";
    auto before = zerva::testing::treeState(home.path());
    int value = 0;
    // Immutable mode is not requested here. SQLite normally wants its -wal and -shm files next to
    // such a database, so the reader has to get the row without leaving either behind.
    NativeSessionReader::withReadOnlyDB(db.string(), false, [&](sqlite3* c) {
        NativeSessionReader::Statement s(c, "SELECT x FROM t;");
        if (s.step()) value = static_cast<int>(s.number(0));
    });
    EXPECT_EQ(value, 7);
    EXPECT_EQ(zerva::testing::treeState(home.path()), before);
}
