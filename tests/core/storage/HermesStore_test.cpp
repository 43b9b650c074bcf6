/*
 * Builds small SQLite databases below a temporary home and checks what NativeSessionReader makes
 * of them: which sessions are listed and in what order, how message rows turn into messages, and
 * which folders are reported. Session and Message render rows as INSERT text, and stateDB joins
 * them with the schema into one script. The listing and message calls take no database path, so
 * the TempHome has to exist before the database is written and stay alive until the last read. The
 * final test compares the whole tree before and after reading.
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

namespace {

// One sessions row; every column given as SQL text.
struct Session {
    // These values go into the statement unchanged, so string columns carry their own quotes and a
    // test can tell NULL, '' and a number apart. The id is the exception: it is plain text that
    // insert() quotes. The defaults describe a row that gets listed, so a test spells out just the
    // column under examination.
    std::string id, title = "'t'", display = "NULL", cwd = "'/w/app'", activity = "1700000000",
                    ended = "NULL", started = "NULL", count = "2", model = "'hermes-4'", hidden = "0",
                    archived = "0";
    // There is no column list, so the order of the values has to match the sessions table in
    // kHermesStateSchema exactly. A column added or moved there must be added or moved here too.
    std::string insert() const {
        return "INSERT INTO sessions VALUES (" + sqlQuoted(id) + ", " + title + ", " + display + ", " + cwd +
               ", " + activity + ", " + ended + ", " + started + ", " + count + ", " + model + ", " + hidden +
               ", " + archived + ");";
    }
};

// One messages row of session "s"; every column given as SQL text.
struct Message {
    // The defaults give a visible assistant text in session "s". Both kind and active are NULL,
    // which the reader has to treat as shown and active.
    std::string role = "'assistant'", content = "'text'", reasoning = "NULL", reasoningContent = "NULL",
                tool = "NULL", callID = "NULL", time = "1700000000", kind = "NULL", active = "NULL",
                session = "'s'";
    // The columns are named here, so any other column of the table gets its default from the
    // schema. Rows without a key of their own are therefore told apart by the database.
    std::string insert() const {
        return "INSERT INTO messages (session_id, role, content, reasoning, reasoning_content, tool_name, "
               "tool_call_id, timestamp, display_kind, active) VALUES (" +
               session + ", " + role + ", " + content + ", " + reasoning + ", " + reasoningContent + ", " +
               tool + ", " + callID + ", " + time + ", " + kind + ", " + active + ");";
    }
};

// Creates the state database in a single transaction, which keeps large row sets such as the 620
// of ListingLimits to one commit. Rows go in by vector order, and the message test relies on that
// for its expected sequence.
fs::path stateDB(const TempHome& home, const std::vector<Session>& sessions,
                 const std::vector<Message>& messages = {}) {
    std::string sql = std::string("BEGIN;") + kHermesStateSchema;
    for (const Session& s : sessions)
        sql += s.insert();
    for (const Message& m : messages)
        sql += m.insert();
    return makeDatabase(home.path() / ".hermes/state.db", sql + "COMMIT;");
}

} // namespace

TEST(HermesStore, ListingRowsAndFields) {
    TempHome home;
    // The first six rows should be listed and the other seven dropped, each for one reason: no
    // messages, an unknown count, the hidden or archived flag, an empty folder, a folder inside
    // .hermes, or an empty id. The row with the empty id has a late time, so it would show up near
    // the top if it got through.
    stateDB(home,
            {
                {.id = "display", .title = "''", .display = "'shown name'", .activity = "1700000500"},
                {.id = "untitled", .title = "NULL", .activity = "NULL", .ended = "1700000400", .count = "1"},
                {.id = "millis", .activity = "1700000300000", .count = "12", .model = "NULL"},
                {.id = "blank-folder", .cwd = "'  '", .activity = "1700000200"},
                {.id = "now", .activity = "0"},
                {.id = "negative", .activity = "-5"},
                {.id = "empty", .count = "0"},
                {.id = "no-count", .count = "NULL"},
                {.id = "hidden", .hidden = "1"},
                {.id = "archived", .archived = "1"},
                {.id = "no-folder", .cwd = "''"},
                {.id = "inside-hermes", .cwd = "'/u/.hermes/work'"},
                {.id = "", .activity = "1800000000"},
            });
    // Taken before the listing, so a time that the reader fills in from the clock cannot be
    // earlier than this.
    const auto before = Dates::now();
    auto sessions = NativeSessionReader::listHermesSessions("my-hermes", "");
    // The order follows the stored number, not the converted time: "millis" holds 1700000300000
    // and comes first, although its real time is 200 seconds before that of "display". "untitled"
    // ranks by its end time, and 0 and -5 come last even though they are later shown as the
    // present. The assertion is fatal because the lines below index into the list.
    ASSERT_EQ(ids(sessions),
              (std::vector<std::string>{"millis", "display", "untitled", "blank-folder", "now", "negative"}));
    const PylonSession& millis = sessions[0];
    EXPECT_EQ(Dates::unixWholeSeconds(millis.updatedAt), 1'700'000'300) << "milliseconds";
    // This row has no start time, so the creation time falls back to the update time.
    EXPECT_EQ(millis.createdAt, millis.updatedAt);
    // The revision is the stored message count, so it changes as a session grows.
    EXPECT_EQ(millis.revision, 12);
    EXPECT_EQ(millis.model, "");
    // The agent id given by the caller is also used as the provider, while the id from the row
    // becomes the external session id.
    EXPECT_EQ((millis.agentID + "|" + millis.provider + "|" + *millis.externalSessionID + "|" + millis.cwd),
              "my-hermes|my-hermes|millis|/w/app");
    // An empty title counts as missing, so the display name is used instead.
    EXPECT_EQ(sessions[1].title, "shown name");
    EXPECT_EQ(sessions[1].model, "hermes-4");
    EXPECT_EQ(sessions[1].revision, 2);
    EXPECT_EQ(Dates::unixWholeSeconds(sessions[1].updatedAt), 1'700'000'500) << "seconds";
    EXPECT_EQ(sessions[2].title, "");
    EXPECT_EQ(sessions[2].revision, 1);
    EXPECT_EQ(Dates::unixWholeSeconds(sessions[2].updatedAt), 1'700'000'400) << "the end time stands in";
    // A folder of two blanks is not the empty string, so the row passes the filter that drops
    // "no-folder". Once trimmed nothing is left, and the home folder takes its place.
    EXPECT_EQ(sessions[3].cwd, home.path().string());
    // Zero and negative times are not taken as moments around 1970; both become the current time.
    EXPECT_GE(sessions[4].updatedAt, before);
    EXPECT_GE(sessions[5].updatedAt, before);
}

TEST(HermesStore, FolderFilterMatchesTheFolderAndBelowLiterally) {
    TempHome home;
    // Each odd character means something in SQL: % and _ are LIKE wildcards, the backslash is a
    // common escape character and the quote ends a string literal. The C++ literal holds a single
    // backslash.
    const std::string odd = "/p/a%b_c\\d'e";
    stateDB(home, {{.id = "exact", .cwd = sqlQuoted(odd)},
                   {.id = "below", .cwd = sqlQuoted(odd + "/src")},
                   {.id = "percent-as-any", .cwd = sqlQuoted("/p/aXXb_c\\d'e/src")},
                   {.id = "underscore-as-one", .cwd = sqlQuoted("/p/a%bXc\\d'e/src")},
                   {.id = "sibling", .cwd = sqlQuoted(odd + "x")},
                   {.id = "hermes-folder", .cwd = "'/u/.hermes/work'"},
                   {.id = "hermes-below", .cwd = "'/u/.hermes/work/x'", .hidden = "1"}});
    // All rows share the default activity time, so their relative order says nothing and the ids
    // are sorted before comparing.
    auto found = ids(NativeSessionReader::listHermesSessions("hermes", odd));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"below", "exact"}));
    // The general entry point has to normalise the filter first: the leading blank and the
    // trailing slash must not change the result.
    found = ids(NativeSessionReader::listSessions(AgentKind::hermes, "hermes", " " + odd + "/"));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"below", "exact"}));
    // Naming the folder lifts the exclusion of .hermes paths but not the hidden flag, so
    // "hermes-below" stays out although it lies under the filter.
    EXPECT_EQ(ids(NativeSessionReader::listHermesSessions("hermes", "/u/.hermes/work")),
              std::vector<std::string>{"hermes-folder"})
        << "a filter naming an agent folder lists it";
    found = ids(NativeSessionReader::listHermesSessions("hermes", ""));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found,
              (std::vector<std::string>{"below", "exact", "percent-as-any", "sibling", "underscore-as-one"}))
        << "without a filter the agent's own folders are left out";
}

TEST(HermesStore, ListingLimits) {
    TempHome home;
    std::vector<Session> rows;
    // Times rise with the index, which makes s619 the newest.
    for (int i = 0; i < 620; ++i)
        rows.push_back({.id = "s" + std::to_string(i), .activity = std::to_string(1'700'000'000 + i)});
    stateDB(home, rows);
    auto all = NativeSessionReader::listHermesSessions("hermes", "");
    // The unfiltered list stops at 600 rows and keeps the newest, so it runs from s619 down to s20
    // and loses s0 to s19.
    ASSERT_EQ(all.size(), 600u);
    EXPECT_EQ(all.front().id, "s619");
    EXPECT_EQ(all.back().id, "s20");
    // Every row has the default folder /w/app, so all 620 match and the cut to 300 comes from the
    // lower limit for filtered lists.
    EXPECT_EQ(NativeSessionReader::listHermesSessions("hermes", "/w/app").size(), 300u);
}

TEST(HermesStore, MessageRowsBecomeMessages) {
    TempHome home;
    // The first message is one second later than those with the default time, yet it is expected
    // first, so messages come back in insertion order and not by timestamp.
    stateDB(home, {{.id = "s"}, {.id = "quiet"}},
            {
                {.role = "'user'", .content = "'  keeps its spaces'", .time = "1700000001000"},
                {.role = "'ASSISTANT'",
                 .content = "'answer'",
                 .reasoning = "'why'",
                 .reasoningContent = "'other'"},
                {.role = "'assistant'", .content = "'two'", .reasoningContent = "'from the second column'"},
                {.role = "'REASONING'", .content = "'thinking'"},
                {.role = "'System'", .content = "'rules'"},
                {.role = "'narrator'", .content = "'odd role'"},
                {.role = "''", .content = "'empty role'"},
                {.role = "NULL", .content = "'null role'"},
                {.role = "'tool'", .content = "'ignored output'", .tool = "'search'", .callID = "'call-1'"},
                {.role = "'Tool'", .content = "'ignored'", .tool = "''", .callID = "''"},
                {.role = "'assistant'", .content = "'hidden'", .kind = "'HIDDEN'"},
                {.role = "'tool'", .tool = "'hidden tool'", .kind = "'hidden'"},
                {.role = "'assistant'", .content = "'inactive'", .active = "0"},
                {.role = "'assistant'", .content = "'active'", .active = "1"},
                {.role = "'assistant'", .content = "''", .reasoning = "'   '"},
                {.role = "'assistant'", .content = "NULL"},
                {.role = "'user'", .content = "'other session'", .session = "'t'"},
                {.role = "'assistant'", .content = "'  '", .session = "'quiet'"},
            });
    auto messages = NativeSessionReader::loadHermesMessages("s");
    ASSERT_TRUE(messages);
    // Each message is flattened to role:content|reasoning|tool|call id|status. An absent optional
    // prints as "-", which keeps it distinct from one holding an empty string.
    std::vector<std::string> rows;
    for (const auto& m : *messages)
        rows.push_back(std::string(PylonMessage::roleText(m.role)) + ":" + m.content + "|" +
                       m.reasoning.value_or("-") + "|" + m.toolName.value_or("-") + "|" +
                       m.toolCallID.value_or("-") + "|" + m.toolStatus.value_or("-"));
    // Roles match without regard to case, and unknown, empty or NULL roles become assistant. The
    // reasoning column wins over reasoning_content ("why", not "other"). A tool row shows its
    // tool's name in place of the output, with "tool" for an empty name and no call id for an
    // empty one. Hidden, inactive and blank rows vanish.
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "user:  keeps its spaces|-|-|-|-",
                        "assistant:answer|why|-|-|-",
                        "assistant:two|from the second column|-|-|-",
                        "reasoning:thinking|-|-|-|-",
                        "system:rules|-|-|-|-",
                        "assistant:odd role|-|-|-|-",
                        "assistant:empty role|-|-|-|-",
                        "assistant:null role|-|-|-|-",
                        "tool:search|-|search|call-1|done",
                        "tool:tool|-|tool|-|done",
                        "assistant:active|-|-|-|-",
                    }));
    EXPECT_EQ(Dates::unixWholeSeconds((*messages)[0].createdAt), 1'700'000'001);
    EXPECT_NE((*messages)[0].id, (*messages)[1].id);
    // The session exists, but its one message is blank. The result is then nullopt and not an
    // empty list, the same answer as for an unknown id.
    EXPECT_EQ(NativeSessionReader::loadHermesMessages("quiet"), std::nullopt) << "no visible message";
    EXPECT_EQ(NativeSessionReader::loadHermesMessages("unknown"), std::nullopt);
    // Pasted into the query text, this id would make the condition true for every row and return
    // messages.
    EXPECT_EQ(NativeSessionReader::loadHermesMessages("s' OR '1'='1"), std::nullopt) << "bound, not spliced";
    EXPECT_EQ(NativeSessionReader::loadMessages("s", AgentKind::hermes)->size(), rows.size());
}

TEST(HermesStore, FolderReaders) {
    TempHome home;
    EXPECT_TRUE(NativeSessionReader::readHermesSessionWorkspaces(std::nullopt).empty());
    EXPECT_TRUE(NativeSessionReader::readHermesRegisteredProjects(std::nullopt).empty());
    EXPECT_EQ(NativeSessionReader::loadHermesMessages("s"), std::nullopt) << "no database";
    // Activity decides the order, with the start time standing in when it is NULL: 800 for e, 300
    // for b, 200 for c, 100 for a. A session without messages still counts here, unlike in the
    // listing, while hidden rows and empty folders do not.
    stateDB(home, {{.id = "a", .cwd = "'/w/one/'", .activity = "100"},
                   {.id = "b", .cwd = "'/w/two'", .activity = "NULL", .started = "300"},
                   {.id = "c", .cwd = "'/w/one'", .activity = "200"},
                   {.id = "d", .cwd = "'/w/hidden'", .activity = "900", .hidden = "1"},
                   {.id = "e", .cwd = "'/w/empty'", .activity = "800", .count = "0"},
                   {.id = "f", .cwd = "''", .activity = "950"}});
    EXPECT_EQ(NativeSessionReader::readHermesSessionWorkspaces(home.path().string() + "/"),
              (std::vector<std::string>{"/w/empty", "/w/two", "/w/one", "/w/one"}))
        << "grouped by the stored text, normalised afterwards";
    makeDatabase(
        home.path() / ".hermes/projects.db",
        std::string(kHermesProjectsSchema) +
            "INSERT INTO projects VALUES ('/p/old', 0, 1); INSERT INTO projects VALUES ('/p/new/', NULL, 2);"
            "INSERT INTO projects VALUES ('/p/archived', 1, 3); INSERT INTO projects VALUES ('', 0, 4);"
            "INSERT INTO project_folders VALUES ('/f/first', 1); INSERT INTO project_folders VALUES "
            "('/f/second', 2);");
    // Projects come before loose folders, and within each group the higher number comes first. A
    // NULL archived flag counts as not archived, and the archived and the empty path are dropped.
    EXPECT_EQ(NativeSessionReader::readHermesRegisteredProjects(std::nullopt),
              (std::vector<std::string>{"/p/new", "/p/old", "/f/second", "/f/first"}));
    // Without the projects table the folders table still answers.
    fs::remove(home.path() / ".hermes/projects.db");
    makeDatabase(
        home.path() / ".hermes/projects.db",
        "CREATE TABLE project_folders (path TEXT, added_at REAL); INSERT INTO project_folders VALUES "
        "('/f/only', 1);");
    EXPECT_EQ(NativeSessionReader::readHermesRegisteredProjects(std::nullopt),
              std::vector<std::string>{"/f/only"});
}

TEST(HermesStore, ReadingChangesNoFile) {
    TempHome home;
    // In write-ahead-log mode with the log checkpointed away: reading must not bring it back.
    makeDatabase(home.path() / ".hermes/state.db", std::string("PRAGMA journal_mode=WAL;") +
                                                       kHermesStateSchema + Session{.id = "s"}.insert() +
                                                       Message{.content = "'hi'"}.insert());
    makeDatabase(home.path() / ".hermes/projects.db", kHermesProjectsSchema);
    setAge(home.path() / ".hermes/state.db", 5);
    // The snapshot has to follow all setup, or the test's own writes would show up as changes.
    const auto before = treeState(home.path());
    // Checking the result proves that the database was really opened; a reader that failed early
    // would leave the tree unchanged as well.
    EXPECT_EQ(ids(NativeSessionReader::listSessions(AgentKind::hermes, "hermes", std::nullopt)),
              std::vector<std::string>{"s"});
    // The results of this and the later unchecked calls are ignored on purpose: they run so that
    // any file they create or touch shows up in the comparison at the end.
    NativeSessionReader::listSessions(AgentKind::hermes, "hermes", std::string("/w"));
    EXPECT_TRUE(NativeSessionReader::loadMessages("s", AgentKind::hermes));
    NativeSessionReader::readHermesSessionWorkspaces(std::nullopt);
    NativeSessionReader::readHermesRegisteredProjects(std::nullopt);
    NativeSessionReader::discoveredWorkspaces(AgentKind::hermes);
    NativeSessionReader::nativeSessionIndexFingerprint(AgentKind::hermes);
    EXPECT_EQ(treeState(home.path()), before);
}
