/*
 * Exercises the reading of Codex sessions from both of their sources: the threads table of a
 * `state_N.sqlite` database and the JSONL rollout files under `.codex/sessions`. Helpers build
 * rows and records, the tests write them below a temporary home, and the reader finds them there
 * by itself. Listing uses the database, while loading messages goes from a thread id to a rollout
 * path and then through a parser that caches its results. That cache outlives single calls, so
 * tests about it pin file times and sizes exactly. Other tests cover locked and write-ahead
 * databases, config projects, concurrent loads and the rule that reading leaves the home
 * unchanged.
 */
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/NativeStores.hpp"
#include "support/NativeStoreFixtures.hpp"
#include "support/TempHome.hpp"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace zerva;
using namespace zerva::testing;
namespace fs = std::filesystem;

namespace {

// Doubling each single quote keeps the text one SQL literal: d'e becomes 'd''e'.
std::string quoted(const std::string& text) {
    return "'" + Text::replaceAll(text, "'", "''") + "'";
}

// One row of the threads table; every column given as SQL text.
struct Thread {
    // Text values here carry their own SQL quotes, and an unquoted NULL is a real NULL. The id is
    // the exception: it is a plain string that insert() quotes, so quotes added by a caller would
    // become part of the id.
    std::string id, name = "NULL", title = "NULL", cwd = "'/w/app'", recency = "NULL", updated = "1700000000",
                    model = "'gpt-5'", archived = "0", parent = "NULL", source = "'cli'", rollout = "NULL",
                    preview = "NULL", first = "NULL";
    std::string insert() const {
        return "INSERT INTO threads (id, name, title, preview, first_user_message, cwd, recency_at, "
               "updated_at, "
               "model, archived, attached_thread_parent_id, source, rollout_path) VALUES (" +
               quoted(id) + ", " + name + ", " + title + ", " + preview + ", " + first + ", " + cwd + ", " +
               recency + ", " + updated + ", " + model + ", " + archived + ", " + parent + ", " + source +
               ", " + rollout + ");";
    }
};

// Without a name the file is state_5.sqlite. The folder is made first because SQLite creates a
// missing file but not its missing parent.
fs::path codexDB(const TempHome& home, const std::vector<Thread>& threads,
                 const std::string& name = "state_5.sqlite") {
    auto path = home.path() / ".codex" / name;
    fs::create_directories(path.parent_path());
    std::string sql = kCodexThreadsSchema;
    for (const Thread& t : threads)
        sql += t.insert();
    execSQL(path, sql);
    return path;
}

Json item(const std::string& time, const Json& payload) {
    return {{"timestamp", time}, {"type", "response_item"}, {"payload", payload}};
}
Json event(const std::string& time, const Json& payload) {
    return {{"timestamp", time}, {"type", "event_msg"}, {"payload", payload}};
}
// The part type follows the role: input_text for the user, output_text for every other role,
// including "system".
Json textMessage(const std::string& role, const std::string& text) {
    return {{"type", "message"},
            {"role", role},
            {"content",
             Json::array({{{"type", role == "user" ? "input_text" : "output_text"}, {"text", text}}})}};
}

// The date folder and the timestamp are fixed, so only the thread id tells files apart. A second
// call with the same id overwrites the first file at the same path.
fs::path rollout(const TempHome& home, const std::string& threadID, const std::vector<Json>& records) {
    auto path =
        home.path() / ".codex/sessions/2025/01/02" / ("rollout-2025-01-02T10-00-00-" + threadID + ".jsonl");
    writeText(path, jsonLines(records));
    return path;
}

} // namespace

TEST(CodexStore, NewestDatabaseByDateThenNaturalName) {
    TempHome home;
    EXPECT_EQ(NativeSessionReader::newestCodexStateDB(std::nullopt), std::nullopt);
    auto nine = codexDB(home, {}, "state_9.sqlite");
    auto ten = codexDB(home, {}, "state_10.sqlite");
    // Both decoys keep their current write time and so are newer than the two real databases,
    // whose times are set back below. Only the check of the name's form can keep them out.
    writeText(home.path() / ".codex/state_99.sqlite-wal", "");
    writeText(home.path() / ".codex/other_11.sqlite", "");
    // Equal times leave the name to decide. Compared as plain text, state_9 would sort above
    // state_10, so the numbers have to be compared as numbers for ten to win.
    setMtime(nine, 1'700'000'000);
    setMtime(ten, 1'700'000'000);
    EXPECT_EQ(NativeSessionReader::newestCodexStateDB(std::nullopt), ten.string());
    // One second is enough for the date to outrank the higher number. The home folder is given
    // with a trailing slash here and must lead to the same place.
    setMtime(nine, 1'700'000'001);
    EXPECT_EQ(NativeSessionReader::newestCodexStateDB(home.path().string() + "/"), nine.string());
}

TEST(CodexStore, ListingRowsAndFields) {
    TempHome home;
    // The recency value wins over the default updated value of 1700000000. The title is the
    // trimmed first line of the name, and the folder loses its trailing slash.
    Thread a{.id = "t-a", .name = "'  named\nsecond line'", .cwd = "'/w/app/'", .recency = "1700000300000"};
    // An empty title counts as missing, so the preview is used: its leading newlines are skipped
    // and its 90 letters are cut to 80. The empty folder becomes the home folder, and the NULL
    // model an empty string.
    Thread b{.id = "t-b",
             .title = "''",
             .cwd = "''",
             .updated = "1700000200",
             .model = "NULL",
             .preview = "'\n\n" + std::string(90, 'p') + "'"};
    Thread zero{.id = "t-zero", .updated = "0", .first = "'first message'"};
    // This row and the next two have a usable title, so each can be left out for one reason only:
    // the archived flag, the attached parent, or a source that describes a subagent.
    Thread archived{.id = "t-arch", .title = "'x'", .archived = "1"};
    Thread child{.id = "t-child", .title = "'x'", .parent = "'t-a'"};
    Thread sub{.id = "t-sub", .title = "'x'", .source = "'{\"subagent\":{\"parent\":1}}'"};
    // With name, title, preview and first message all NULL there is nothing to show, and the row
    // is left out. The one after it has a title but an empty id, which is just as disqualifying.
    Thread untitled{.id = "t-untitled"};
    Thread noID{.id = "", .title = "'x'"};
    codexDB(home, {a, b, zero, archived, child, sub, untitled, noID});
    // Taken before the listing so that a time which reads as now has a lower bound to be checked
    // against.
    const auto before = Dates::now();
    auto sessions = NativeSessionReader::listCodexSessions("my-codex", "");
    // Ordered by the stored numbers: milliseconds sort above seconds, 0 last.
    ASSERT_EQ(ids(sessions), (std::vector<std::string>{"t-a", "t-b", "t-zero"}));
    const PylonSession& s = sessions[0];
    EXPECT_EQ(s.title, "named");
    EXPECT_EQ(s.cwd, "/w/app");
    EXPECT_EQ(s.model, "gpt-5");
    // The agent id passed to the call fills both agentID and provider; the thread id ends up in
    // externalSessionID.
    EXPECT_EQ((s.agentID + "|" + s.provider + "|" + *s.externalSessionID), "my-codex|my-codex|t-a");
    EXPECT_EQ(Dates::unixWholeSeconds(s.updatedAt), 1'700'000'300) << "milliseconds";
    EXPECT_EQ(s.createdAt, s.updatedAt);
    EXPECT_EQ(sessions[1].title, std::string(80, 'p'));
    EXPECT_EQ(sessions[1].cwd, home.path().string());
    EXPECT_EQ(sessions[1].model, "");
    EXPECT_EQ(Dates::unixWholeSeconds(sessions[1].updatedAt), 1'700'000'200) << "seconds";
    EXPECT_GE(sessions[2].updatedAt, before) << "a time of 0 reads as now";
    EXPECT_EQ(sessions[2].title, "first message");
}

TEST(CodexStore, OldSchemaFallsBackToTheReducedStatement) {
    TempHome home;
    auto path = home.path() / ".codex/state_1.sqlite";
    fs::create_directories(path.parent_path());
    // This table has no name, preview, recency_at or attached_thread_parent_id column, so a
    // statement that names them fails to prepare. The reduced one must still skip archived = 1,
    // although 'gone' has the newest time, must take a NULL archived as not archived, and must use
    // the first user message where the title is empty.
    execSQL(path,
            "CREATE TABLE threads (id TEXT, title TEXT, first_user_message TEXT, cwd TEXT, updated_at REAL, "
            "model TEXT, archived INTEGER, source TEXT, rollout_path TEXT);"
            "INSERT INTO threads VALUES ('old', 'older', NULL, '/w', 1600000000, 'm', 0, NULL, NULL);"
            "INSERT INTO threads VALUES ('new', '', 'hello there', '/w', 1700000000, NULL, NULL, NULL, NULL);"
            "INSERT INTO threads VALUES ('gone', 'x', NULL, '/w', 1800000000, 'm', 1, NULL, NULL);");
    auto sessions = NativeSessionReader::listCodexSessions("codex", "");
    ASSERT_EQ(ids(sessions), (std::vector<std::string>{"new", "old"}));
    EXPECT_EQ(sessions[0].title, "hello there");
    // The folder filter has to work in the reduced statement too; both remaining rows are in /w.
    EXPECT_EQ(NativeSessionReader::listCodexSessions("codex", "/w").size(), 2u);
}

TEST(CodexStore, FolderFilterEscapesLikePatterns) {
    TempHome home;
    // One path holds both LIKE wildcards, a backslash and the SQL quote, so each needs its own
    // handling in the pattern or the literal.
    const std::string odd = "/p/a%b_c\\d'e";
    std::vector<Thread> threads;
    auto add = [&](const std::string& id, const std::string& cwd) {
        threads.push_back(Thread{.id = id, .title = "'t'", .cwd = quoted(cwd)});
    };
    // Only the folder itself and what lies below it may match. Each later row would slip in
    // through one mistake: % or _ left as a wildcard, a prefix compared without its slash
    // ("…ex/src"), or a backslash doubled in the pattern with no ESCAPE clause, which would then
    // match two real backslashes.
    add("exact", odd);
    add("below", odd + "/src");
    add("percent-as-any", "/p/aXXb_c\\d'e/src");
    add("underscore-as-one", "/p/a%bXc\\d'e/src");
    add("sibling", odd + "x/src");
    add("backslash-twice", "/p/a%b_c\\\\d'e/src");
    codexDB(home, threads);
    auto found = ids(NativeSessionReader::listCodexSessions("codex", odd));
    // All rows share the default update time, so their order in the listing isn't what is being
    // checked; sorting takes it out of the comparison.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"below", "exact"}));
    // Through the frame the filter is normalised first.
    found = ids(NativeSessionReader::listSessions(AgentKind::codex, "codex", "  " + odd + "/ "));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"below", "exact"}));
}

TEST(CodexStore, ALockedDatabaseStillListsItsCommittedRows) {
    TempHome home;
    auto path = codexDB(home, {Thread{.id = "committed", .title = "'t'"}});
    // A second connection holds the exclusive lock with a row not yet committed. An ordinary read
    // in rollback-journal mode would be refused as busy, yet the listing must return the committed
    // row and leave out the pending one.
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(
                  writer,
                  "BEGIN EXCLUSIVE; INSERT INTO threads (id, title, updated_at) VALUES ('pending', 't', 1);",
                  nullptr, nullptr, nullptr),
              SQLITE_OK);
    auto sessions = NativeSessionReader::listCodexSessions("codex", "");
    EXPECT_EQ(ids(sessions), std::vector<std::string>{"committed"});
    // The transaction is ended before the connection closes, so the pending row is never stored.
    sqlite3_exec(writer, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
}

TEST(CodexStore, DatabasesInWriteAheadLogModeAreRead) {
    TempHome home;
    auto path = home.path() / ".codex/state_5.sqlite";
    fs::create_directories(path.parent_path());
    execSQL(path, std::string("PRAGMA journal_mode=WAL;") + kCodexThreadsSchema);
    // A live writer keeps its log: the new row is only in the log.
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, (Thread{.id = "in-log", .title = "'t'"}.insert()).c_str(), nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    // Guards the setup: without a log on disk the next check would not prove that rows are read
    // from it.
    ASSERT_TRUE(fs::exists(path.string() + "-wal"));
    EXPECT_EQ(ids(NativeSessionReader::listCodexSessions("codex", "")), std::vector<std::string>{"in-log"});
    sqlite3_close(writer); // checkpoints and removes the log
    ASSERT_FALSE(fs::exists(path.string() + "-wal"));
    // The database is still marked as write-ahead although its log is gone. That is the state in
    // which a plain open would create -wal and -shm files again, so the tree is recorded here and
    // compared after the read.
    const auto before = treeState(home.path());
    EXPECT_EQ(ids(NativeSessionReader::listCodexSessions("codex", "")), std::vector<std::string>{"in-log"});
    EXPECT_EQ(treeState(home.path()), before) << "no log files appear beside the database";
}

TEST(CodexStore, LoadsThroughTheDatabasePathOrTheFileName) {
    TempHome home;
    // This file lies outside the sessions folder and its name doesn't contain T1, so only the
    // rollout_path column can lead to it. T1 also has a file that can be found by name, which
    // shows that the stored path comes first. The stored path of T2 doesn't exist, so its file
    // must be found by name.
    auto elsewhere = home.path() / "elsewhere/thread-db.jsonl";
    writeText(elsewhere, jsonLines({item("2025-01-02T10:00:00Z", textMessage("user", "via database"))}));
    rollout(home, "T1", {item("2025-01-02T10:00:00Z", textMessage("user", "via name"))});
    rollout(home, "T2", {item("2025-01-02T10:00:00Z", textMessage("user", "only by name"))});
    codexDB(home, {Thread{.id = "T1", .title = "'t'", .rollout = quoted(elsewhere.string())},
                   Thread{.id = "T2", .title = "'t'", .rollout = "'/nowhere/x.jsonl'"}});
    for (const std::string id : {"T1", "codex-T1"})
        EXPECT_EQ(contents(*NativeSessionReader::loadCodexMessages(id)),
                  std::vector<std::string>{"user:via database"});
    EXPECT_EQ(contents(*NativeSessionReader::loadCodexMessages("T2")),
              std::vector<std::string>{"user:only by name"});
    // T3 has neither a row nor a file, and the answer is nullopt rather than an empty list.
    EXPECT_EQ(NativeSessionReader::loadCodexMessages("T3"), std::nullopt);
    // An empty thread id names no rollout, though every file name ends with "" + ".jsonl".
    for (const std::string id : {"", "codex-"}) {
        EXPECT_EQ(NativeSessionReader::loadCodexMessages(id), std::nullopt) << id;
        EXPECT_EQ(NativeSessionReader::findCodexRolloutFile(id), std::nullopt) << id;
        EXPECT_FALSE(NativeSessionReader::isDesktopSessionActivelyRunning(id, AgentKind::codex));
        EXPECT_EQ(NativeSessionReader::desktopSessionFileFingerprint(id, AgentKind::codex), "");
    }
    // The gpt kind reads the same Codex rollouts, and the prefix is dropped for it as well.
    EXPECT_EQ(NativeSessionReader::loadMessages("codex-T2", AgentKind::gpt)->size(), 1u);
}

TEST(CodexStore, RolloutRecordsBecomeMessages) {
    TempHome home;
    writeText(home.path() / "shots/a.png", "png");
    const std::string pic = (home.path() / "shots/a.png").string();
    const std::string pic2 = (home.path() / "shots/b.png").string();
    // Reasoning is collected until an assistant message takes it, and a real user message discards
    // what is waiting. Pictures are shown once: a.png appears through view_image and is therefore
    // missing from the answer that names it again, while b.png first appears in that answer, so
    // the later generation call adds no message. b.png is never written to disk, yet its link is
    // kept.
    auto path = rollout(
        home, "R",
        {
            {{"timestamp", "2025-01-02T10:00:00Z"}, {"type", "session_meta"}, {"payload", {{"id", "R"}}}},
            item("2025-01-02T10:00:00Z",
                 textMessage("user", "<environment_context>cwd</environment_context>")),
            event("2025-01-02T10:00:01Z", {{"type", "agent_reasoning"}, {"text", "dropped by the user"}}),
            item("2025-01-02T10:00:02Z", textMessage("user", "  real question  ")),
            item("2025-01-02T10:00:03Z",
                 {{"type", "reasoning"},
                  {"summary", Json::array({{{"text", "step one"}}, {{"text", "step two"}}})}}),
            event("2025-01-02T10:00:03Z", {{"type", "agent_reasoning"}, {"text", "step one"}}),
            item("2025-01-02T10:00:04Z", textMessage("user", "# AGENTS.md\nrules")),
            item("2025-01-02T10:00:05Z", {{"type", "function_call"}, {"name", "shell"}, {"arguments", "{}"}}),
            item("2025-01-02T10:00:05Z", {{"type", "custom_tool_call"}}),
            item("2025-01-02T10:00:06Z", {{"type", "function_call_output"}, {"output", "done, no picture"}}),
            event("2025-01-02T10:00:07Z", {{"type", "view_image"}, {"path", pic}}),
            item("2025-01-02T10:00:08Z",
                 {{"type", "message"},
                  {"role", "assistant"},
                  {"content", Json::array({{{"type", "output_text"}, {"text", "the answer"}},
                                           {{"type", "output_image"}, {"image_url", pic}},
                                           {{"type", "output_image"}, {"image_url", pic2}}})}}),
            item("2025-01-02T10:00:09Z", {{"type", "image_generation_call"}, {"result", {{"path", pic2}}}}),
            item("2025-01-02T10:00:10Z", textMessage("assistant", "no reasoning left")),
            item("2025-01-02T10:00:11Z", textMessage("system", "ignored role")),
            event("2025-01-02T10:00:12Z", {{"type", "agent_reasoning"}, {"text", "trailing, dropped"}}),
            {{"type", "response_item"}},
        });
    // A line that isn't JSON must be skipped without losing the messages before it. The last
    // record above, which has no payload, is to be passed over in the same way.
    writeText(path, readText(path) + "not json\n");
    auto messages = NativeSessionReader::parseCodexRollout(path);
    ASSERT_TRUE(messages);
    // Each entry is the role and the content joined by a colon. The custom tool call has no name
    // and shows as "tool"; the output without a picture, the system message and the environment
    // text give no entry.
    EXPECT_EQ(contents(*messages), (std::vector<std::string>{
                                       "user:real question",
                                       "tool:shell",
                                       "tool:tool",
                                       "assistant:@image:<" + pic + ">",
                                       "assistant:the answer\n@image:<" + pic2 + ">",
                                       "assistant:no reasoning left",
                                   }));
    const auto& m = *messages;
    EXPECT_EQ(m[0].reasoning, std::nullopt);
    EXPECT_EQ(m[1].toolName, "shell");
    EXPECT_EQ(m[1].toolStatus, "done");
    // The two summary parts and the later event are joined by newlines without removing the
    // repeated "step one". The AGENTS.md text comes in between but doesn't count as a user turn,
    // so it discards nothing, unlike "real question", which dropped the reasoning before it.
    EXPECT_EQ(m[4].reasoning, "step one\nstep two\nstep one") << "the boilerplate user message keeps it";
    // The answer before it used up the reasoning, and the reasoning that follows this message has
    // no later message to go to.
    EXPECT_EQ(m[5].reasoning, std::nullopt);
    // 10:00:02 UTC on 2 January 2025 is 1735812002, the time of the record itself and not of the
    // session's start.
    EXPECT_EQ(Dates::unixWholeSeconds(m[0].createdAt), 1'735'812'002);
}

TEST(CodexStore, RolloutCacheFollowsSizeTimeAndFileNumber) {
    TempHome home;
    auto path = rollout(home, "C", {item("2025-01-02T10:00:00Z", textMessage("user", "aaaa"))});
    setMtime(path, 1'700'000'000);
    // This first parse fills the cache entry that the following steps are measured against.
    EXPECT_EQ(contents(*NativeSessionReader::parseCodexRollout(path)), std::vector<std::string>{"user:aaaa"});

    // A same-size rewrite in place with the time put back is taken for the same file.
    writeText(path, jsonLines({item("2025-01-02T10:00:00Z", textMessage("user", "bbbb"))}));
    setMtime(path, 1'700'000'000);
    EXPECT_EQ(contents(*NativeSessionReader::parseCodexRollout(path)), std::vector<std::string>{"user:aaaa"});
    // A new time is a new parse.
    setMtime(path, 1'700'000'001);
    EXPECT_EQ(contents(*NativeSessionReader::parseCodexRollout(path)), std::vector<std::string>{"user:bbbb"});
    // So is a new file number (a file replaced by rename), even with size and time equal.
    auto replacement = path.string() + ".new";
    // "cccc" has the length of "bbbb", so the size stays equal and only the file number can give
    // the change away.
    writeText(replacement, jsonLines({item("2025-01-02T10:00:00Z", textMessage("user", "cccc"))}));
    setMtime(replacement, 1'700'000'001);
    // The rename keeps the time set on the replacement and puts its file number under the old
    // path.
    fs::rename(replacement, path);
    EXPECT_EQ(contents(*NativeSessionReader::parseCodexRollout(path)), std::vector<std::string>{"user:cccc"});

    // A snapshot without messages answers none without reading the file.
    auto empty =
        rollout(home, "E",
                {event("2025-01-02T10:00:00Z", {{"type", "token_count"}, {"info", std::string(200, 'i')}})});
    setMtime(empty, 1'700'000'000);
    const std::string size = std::to_string(fs::file_size(empty));
    EXPECT_EQ(NativeSessionReader::parseCodexRollout(empty), std::nullopt);
    std::string same = jsonLines({item("2025-01-02T10:00:00Z", textMessage("user", "x"))});
    // Spaces fill the new line up to one byte less than the old size, and the newline added on
    // writing makes up the rest. The 200 letters in the first version leave room for this. The
    // file now holds a real message, so a nullopt below can come only from the cache.
    same.resize(fs::file_size(empty) - 1, ' ');
    writeText(empty, same + "\n");
    ASSERT_EQ(std::to_string(fs::file_size(empty)), size);
    setMtime(empty, 1'700'000'000);
    EXPECT_EQ(NativeSessionReader::parseCodexRollout(empty), std::nullopt);

    // Six other rollouts push the first out: then the rewrite is seen.
    writeText(path, jsonLines({item("2025-01-02T10:00:00Z", textMessage("user", "dddd"))}));
    setMtime(path, 1'700'000'001);
    EXPECT_EQ(contents(*NativeSessionReader::parseCodexRollout(path)), std::vector<std::string>{"user:cccc"});
    // Each id gives a new path and so a new cache entry. Loading one path six times would not push
    // anything out.
    for (int i = 0; i < 6; ++i)
        NativeSessionReader::parseCodexRollout(
            rollout(home, "X" + std::to_string(i), {item("2025-01-02T10:00:00Z", textMessage("user", "x"))}));
    EXPECT_EQ(contents(*NativeSessionReader::parseCodexRollout(path)), std::vector<std::string>{"user:dddd"});
}

TEST(CodexStore, FolderReaders) {
    TempHome home;
    EXPECT_TRUE(NativeSessionReader::readCodexThreadWorkspaces(std::nullopt).empty());
    EXPECT_TRUE(NativeSessionReader::readCodexConfigProjects().empty());
    // The newest time of each stored folder text sets the order: /w/two has 300 from its recency,
    // /w/one has 200 and /w/one/ has 100. After the slash is removed the last two look the same,
    // and both stay. The empty folder is dropped despite its 900.
    auto db = codexDB(home, {Thread{.id = "a", .cwd = "'/w/one/'", .updated = "100"},
                             Thread{.id = "b", .cwd = "'/w/two'", .recency = "300", .updated = "100"},
                             Thread{.id = "c", .cwd = "'/w/one'", .updated = "200"},
                             Thread{.id = "d", .cwd = "''", .updated = "900"}});
    // Roots come back with the last inserted first. The empty one is dropped, and unlike the
    // workspaces they keep a trailing slash.
    execSQL(db, "INSERT INTO project_roots VALUES ('/r/first'); INSERT INTO project_roots VALUES (''); "
                "INSERT INTO project_roots VALUES ('/r/last/');");
    EXPECT_EQ(NativeSessionReader::readCodexThreadWorkspaces(home.path().string()),
              (std::vector<std::string>{"/w/two", "/w/one", "/w/one"}))
        << "grouped by the stored text, normalised afterwards";
    EXPECT_EQ(NativeSessionReader::readCodexProjectRoots(),
              (std::vector<std::string>{"/r/last/", "/r/first"}));
    // Only headers with a closed, non-empty, double-quoted path count. Spaces around a header are
    // allowed, the single-quoted and the unclosed ones are skipped, and /p/app is returned twice
    // because repeats are not merged.
    writeText(home.path() / ".codex/config.toml",
              "model = \"x\"\n[projects.\"/p/app\"]\ntrust_level = \"trusted\"\n"
              "  [projects.\"/p/two\"]  \n[projects.'/p/single']\n"
              "[projects.\"\"]\n[projects.\"/p/open\n[projects.\"/p/app\"]\n");
    EXPECT_EQ(NativeSessionReader::readCodexConfigProjects(),
              (std::vector<std::string>{"/p/app", "/p/two", "/p/app"}));
}

TEST(CodexStore, ReadingChangesNoFile) {
    TempHome home;
    auto file = rollout(home, "T1", {item("2025-01-02T10:00:00Z", textMessage("user", "hi"))});
    codexDB(home, {Thread{.id = "T1", .title = "'t'", .rollout = quoted(file.string())}});
    writeText(home.path() / ".codex/config.toml", "[projects.\"/p\"]\n");
    setAge(file, 2);
    // The results of the calls below are ignored on purpose: only the tree before and after them
    // matters, so it is recorded once all the fixtures are in place.
    const auto before = treeState(home.path());
    NativeSessionReader::listSessions(AgentKind::codex, "codex", std::string("/w"));
    NativeSessionReader::listSessions(AgentKind::codex, "codex", std::nullopt);
    NativeSessionReader::loadMessages("codex-T1", AgentKind::codex);
    NativeSessionReader::isDesktopSessionActivelyRunning("T1", AgentKind::codex);
    NativeSessionReader::desktopSessionFileFingerprint("T1", AgentKind::codex);
    NativeSessionReader::nativeSessionIndexFingerprint(AgentKind::codex);
    NativeSessionReader::readCodexThreadWorkspaces(std::nullopt);
    NativeSessionReader::readCodexProjectRoots();
    NativeSessionReader::readCodexConfigProjects();
    EXPECT_EQ(treeState(home.path()), before);
}

TEST(CodexStore, ConcurrentLoadsShareTheRolloutCache) {
    TempHome home;
    std::vector<fs::path> files;
    // Eight files are more than the cache can hold together, since six other loads push an entry
    // out. The threads therefore meet evictions and fresh parses as well as hits.
    for (int i = 0; i < 8; ++i)
        files.push_back(
            rollout(home, "P" + std::to_string(i),
                    {item("2025-01-02T10:00:00Z", textMessage("user", "file " + std::to_string(i)))}));
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 25; ++round) {
                // Each thread starts one file further on, so they overlap on the same files at
                // different moments: thread 3 in round 6 takes 9 % 8, file 1.
                const size_t i = static_cast<size_t>(t + round) % files.size();
                auto messages = NativeSessionReader::parseCodexRollout(files[i]);
                // The null check has to come first, because the later conditions dereference the
                // result. Failures go into an atomic counter that is checked after all threads
                // have joined.
                if (!messages || messages->size() != 1 ||
                    (*messages)[0].content != "file " + std::to_string(i))
                    ++wrong;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}
