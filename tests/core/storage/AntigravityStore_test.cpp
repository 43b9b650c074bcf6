/*
 * Checks how Antigravity conversations are listed, loaded and turned into workspace folders by
 * NativeSessionReader. Each test starts with a TempHome, fills it with summaries databases and
 * transcript files through the helpers below, then calls the reader and compares ids, titles,
 * folders, dates or messages. The listing and loading calls take no path, so the TempHome has to
 * be alive and filled before them. Dates decide most orderings here, which is why fixtures set
 * them in the rows or on the files rather than leaving them to the moment of writing.
 */
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/NativeStores.hpp"
#include "platform/Random.hpp"
#include "support/NativeStoreFixtures.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempHome.hpp"

#include <algorithm>
#include <gtest/gtest.h>

using namespace zerva;
using namespace zerva::testing;
namespace fs = std::filesystem;

namespace {

// Every field except id holds SQL text that is pasted in as it stands: a string value brings its
// own single quotes, while NULL and numbers go bare. The defaults make a listable row, so a test
// names only what it cares about.
struct Summary {
    std::string id, title = "NULL", preview = "NULL", steps = "3", modified = "'2025-01-01T10:00:00Z'",
                    uris = "NULL", parent = "NULL", killed = "0";
    // The INSERT names no columns, so the order of values here must match the column order of
    // kAntigravitySummariesSchema. Only id is quoted at this point; quoting the other fields too
    // would turn NULL into text.
    std::string insert() const {
        return "INSERT INTO conversation_summaries VALUES (" + sqlQuoted(id) + ", " + title + ", " + preview +
               ", " + steps + ", " + modified + ", " + uris + ", " + parent + ", " + killed + ");";
    }
};

// "main", "cli" or "ide" summaries database holding `rows`.
fs::path summariesDB(const TempHome& home, const std::string& which, const std::vector<Summary>& rows) {
    // "main" gives the plain folder antigravity, while "cli" gives antigravity-cli and "ide" gives
    // antigravity-ide.
    const std::string folder = which == "main" ? "antigravity" : "antigravity-" + which;
    std::string sql = kAntigravitySummariesSchema;
    // The rows are appended to the schema, so the tables exist by the time the inserts run.
    for (const Summary& row : rows)
        sql += row.insert();
    return makeDatabase(home.path() / ".gemini" / folder / "conversation_summaries.db", sql);
}

// Returns the path so that a caller can set the file's modification time afterwards. The id is the
// name of the folder under brain, not of the file.
fs::path transcript(const TempHome& home, const std::string& id, const std::vector<Json>& records) {
    auto path = home.path() / ".gemini/antigravity/brain" / id / ".system_generated/logs/transcript.jsonl";
    fs::create_directories(path.parent_path());
    writeText(path, jsonLines(records));
    return path;
}

Json userInput(const std::string& content, const std::string& source = "") {
    Json r = {{"type", "user_input"}, {"content", content}, {"created_at", "2025-02-01T08:00:00Z"}};
    // The key is left out, not set to an empty string, so that tests cover records that have no
    // source at all.
    if (!source.empty()) r["source"] = source;
    return r;
}

// A 36-character conversation id ending in `n`.
std::string uuidID(int n) {
    std::string tail = std::to_string(n);
    // The number is padded with zeros to twelve digits: 7 becomes 000000000007 and 900 becomes
    // 000000000900. Only non-negative numbers keep the last group purely digits.
    return "00000000-0000-4000-8000-" + std::string(12 - tail.size(), '0') + tail;
}

} // namespace

// When an id occurs in more than one database, the later date wins. On equal dates the first copy
// stays if it names a folder, and otherwise gives way to a copy that does.
TEST(AntigravityStore, SummaryRowsMergedAcrossTheThreeDatabases) {
    TempHome home;
    const std::string h = home.path().string();
    // The last three rows must not be listed: one has a parent, one is killed and one has an empty
    // id. The row "blank" has neither title nor preview and is still listed, with an empty title.
    summariesDB(
        home, "main",
        {{.id = "newer-in-cli",
          .title = "'main copy'",
          .modified = "'2025-01-01T10:00:00Z'",
          .uris = "'[\"file:///w/main\"]'"},
         {.id = "tie-with-folder",
          .title = "'main kept'",
          .modified = "'2025-01-01T09:00:00Z'",
          .uris = "'[\"/w/kept/\"]'"},
         {.id = "tie-without-folder", .title = "'main replaced'", .modified = "'2025-01-01T08:00:00Z'"},
         {.id = "preview",
          .title = "''",
          .preview = sqlQuoted(std::string(100, 'p')),
          .steps = "7",
          .modified = "'2025-01-01T07:00:00Z'"},
         {.id = "blank", .steps = "-3", .modified = "'2025-01-01T06:00:00Z'"},
         {.id = "child", .title = "'c'", .parent = "'newer-in-cli'"},
         {.id = "killed", .title = "'k'", .killed = "1"},
         {.id = "", .title = "'no id'"}});
    // The newer date is written with a space in place of the T, so this row wins only if that form
    // is read as well.
    summariesDB(
        home, "cli",
        {{.id = "newer-in-cli", .title = "'cli copy'", .steps = "1", .modified = "'2025-01-02 10:00:00Z'"},
         {.id = "tie-with-folder",
          .title = "'cli lost'",
          .modified = "'2025-01-01T09:00:00Z'",
          .uris = "'[\"/w/other\"]'"},
         {.id = "tie-without-folder",
          .title = "'cli wins'",
          .modified = "'2025-01-01T08:00:00Z'",
          .uris = "'[\"/w/cli\", \"/w/second\"]'"}});
    // This row covers two fallbacks at once: a date that cannot be read and a step count of zero.
    summariesDB(home, "ide",
                {{.id = "ide-only", .title = "'from ide'", .steps = "0", .modified = "'bad date'"}});

    // Taken ahead of the listing, so a "now" chosen during the call cannot be earlier than this.
    const auto before = Dates::now();
    auto sessions = NativeSessionReader::listAntigravitySessions("ag");
    // Newest first: the unreadable date counts as now, then come 2 January and the rows of 1
    // January from 09:00 down to 06:00. This stops the test on a mismatch, because the lines below
    // index into the list.
    ASSERT_EQ(ids(sessions), (std::vector<std::string>{"ide-only", "newer-in-cli", "tie-with-folder",
                                                       "tie-without-folder", "preview", "blank"}));
    EXPECT_GE(sessions[0].updatedAt, before) << "an unreadable date is now";
    EXPECT_EQ(sessions[0].revision, 1);
    // Looking up a missing id in this map would add an empty session, but the id check above has
    // already shown that each one used here is present.
    std::map<std::string, PylonSession> byID;
    for (const auto& s : sessions)
        byID[s.id] = s;
    EXPECT_EQ(byID["newer-in-cli"].title, "cli copy");
    EXPECT_EQ(byID["newer-in-cli"].cwd, h) << "the later row wins even without a folder";
    // The revision comes from the steps of the winning row, 1, and not from the default 3 of the
    // main copy.
    EXPECT_EQ(byID["newer-in-cli"].revision, 1);
    // This is 2025-01-02 10:00:00 UTC, the date of the cli copy.
    EXPECT_EQ(Dates::unixWholeSeconds(byID["newer-in-cli"].updatedAt), 1'735'812'000);
    // The main copy already has a folder, so the cli copy with the same date does not replace it.
    // The trailing slash of /w/kept/ is cut.
    EXPECT_EQ((byID["tie-with-folder"].title + "|" + byID["tie-with-folder"].cwd), "main kept|/w/kept");
    // The main copy names no folder, so the cli copy takes its place, title included. Of its two
    // folders the first becomes cwd.
    EXPECT_EQ((byID["tie-without-folder"].title + "|" + byID["tie-without-folder"].cwd), "cli wins|/w/cli");
    // An empty title falls back to the preview, of which 40 of the 100 characters are kept.
    EXPECT_EQ(byID["preview"].title, std::string(40, 'p'));
    EXPECT_EQ(byID["preview"].revision, 7);
    EXPECT_EQ(byID["blank"].title, "");
    // Steps of -3 give revision 1, as the zero steps of "ide-only" do: the revision does not go
    // below 1.
    EXPECT_EQ(byID["blank"].revision, 1);
    const PylonSession& s = byID["tie-with-folder"];
    // Joining the fields with bars checks them in one comparison; the bar at the end shows that
    // the model is empty. The agent id passed to the listing serves as provider too.
    EXPECT_EQ((s.agentID + "|" + s.provider + "|" + *s.externalSessionID + "|" + s.model),
              "ag|ag|tie-with-folder|");
    EXPECT_EQ(s.createdAt, s.updatedAt);
}

// Conversations known only by their transcript are added to the database rows, newest file first.
// The limit of forty applies before titles are looked at, so an untitled transcript still uses up
// a place.
TEST(AntigravityStore, TranscriptOnlyConversationsAreTheNewestFortyWithATitle) {
    TempHome home;
    summariesDB(home, "main",
                {{.id = uuidID(900), .title = "'in database'", .modified = "'2020-01-01T00:00:00Z'"}});
    // The database conversation's transcript is newer than its row.
    setMtime(transcript(home, uuidID(900), {userInput("ignored")}), 1'700'000'000);
    // The modification times rise with i, so question 49 is the newest of the fifty and question 0
    // the oldest.
    for (int i = 0; i < 50; ++i)
        setMtime(transcript(home, uuidID(i), {userInput("question " + std::to_string(i))}),
                 1'600'000'000 + i);
    const std::string longLine = std::string(70, 'x');
    // The title has to come from the first line with text inside the request tag: the planner
    // record before it, the blank line, the second line and the text after the tag must all stay
    // out.
    setMtime(
        transcript(home, uuidID(100),
                   {{{"type", "PLANNER_RESPONSE"}, {"content", "not a title"}},
                    userInput("  <USER_REQUEST>\n\n" + longLine + "\nsecond</USER_REQUEST> after", "OTHER")}),
        1'650'000'000);
    // Neither record leaves any text for a title, so this conversation is missing from the result
    // although it is among the forty newest.
    setMtime(transcript(home, uuidID(101), {userInput("   "), userInput("<USER_REQUEST> </USER_REQUEST>")}),
             1'650'000'001);
    // This name and the next are not shaped like conversation ids: one has 31 characters, the
    // other has 36 but no dash. Both files are newer than the question files, so they would show
    // up in the result, or push a question out, if they counted.
    setMtime(transcript(home, std::string(31, 'a'), {userInput("short name")}), 1'650'000'002);
    setMtime(transcript(home, std::string(36, 'b'), {userInput("no dash")}), 1'650'000'003);
    fs::create_directories(home.path() / ".gemini/antigravity/brain" / uuidID(102)); // no transcript
    writeText(home.path() / ".gemini/antigravity/brain" / uuidID(103), "a file, not a folder");

    auto sessions = NativeSessionReader::listAntigravitySessions("ag");
    std::vector<std::string> expected = {uuidID(900), uuidID(100)};
    for (int i = 49; i >= 13; --i) // 40 newest: 900, 101 (no title), 100 and 37 question folders
        expected.push_back(uuidID(i));
    EXPECT_EQ(ids(sessions), expected);
    // For a conversation in both places the transcript's newer file time becomes updatedAt, while
    // createdAt keeps the row's date, 2020-01-01 UTC. The title is the row's as well, not
    // "ignored".
    EXPECT_EQ(Dates::unixWholeSeconds(sessions[0].updatedAt), 1'700'000'000);
    EXPECT_EQ(Dates::unixWholeSeconds(sessions[0].createdAt), 1'577'836'800);
    EXPECT_EQ(sessions[0].title, "in database");
    // The line of 70 characters is cut to 60, a longer limit than the 40 for titles taken from a
    // preview.
    EXPECT_EQ(sessions[1].title, std::string(60, 'x')) << "the source rule does not apply to the title";
    // The transcript of this conversation holds two records, the planner response and the user
    // input.
    EXPECT_EQ(sessions[1].revision, 2);
    EXPECT_EQ(sessions[1].cwd, home.path().string());
    EXPECT_EQ(Dates::unixWholeSeconds(sessions[1].updatedAt), 1'650'000'000);
    EXPECT_EQ(sessions[2].title, "question 49");
}

// Covers which records become messages, in what order, and how tags, attachments, reasoning and
// tool calls are carried over. Type names appear in both cases in the fixture and are read alike.
TEST(AntigravityStore, TranscriptRecordsBecomeMessages) {
    TempHome home;
    const std::string pic = (home.path() / "shots/A.PNG").string();
    const std::string pdf = (home.path() / "docs/plan.pdf").string();
    const std::string id = uuidID(7);
    // The same picture is given once as a URI and once as a path, to show that it is attached a
    // single time. The relative path, the web address, the path without an extension and the
    // number are there to be left out.
    transcript(
        home, id,
        {
            userInput("  <USER_REQUEST>  fix it  </USER_REQUEST><ADDITIONAL>ctx</ADDITIONAL>"),
            userInput("from elsewhere", "SYSTEM"),
            userInput("explicit", "user_explicit"),
            userInput("<USER_REQUEST>unclosed"),
            {{"type", "USER_INPUT"},
             {"content", "see these"},
             {"media", Json::array({{{"uri", "file://" + pic}}, {{"path", pic}}, {{"path", "rel.png"}}})},
             {"attachments", Json::array({{{"file_path", pdf}, {"mime_type", "application/pdf"}},
                                          {{"uri", "https://example.invalid/x.png"}}})},
             {"artifacts", Json::array({"/abs/photo", 3})}},
            {{"type", "PLANNER_RESPONSE"},
             {"content", " done "},
             {"thinking", "  why  "},
             {"created_at", "2025-02-01T08:00:05Z"},
             {"tool_calls", Json::array({{{"name", "edit"}}, {{"name", ""}}, {{"other", 1}}})}},
            {{"type", "PLANNER_RESPONSE"}, {"thinking", "only thinking"}},
            {{"type", "PLANNER_RESPONSE"},
             {"content", "  "},
             {"tool_calls", Json::array({{{"name", "run"}}})}},
            {{"type", "PLANNER_RESPONSE"}, {"media", Json::array({"/abs/shot.webp"})}},
            {{"type", "TOOL_RESULT"}, {"content", "skipped"}},
        });
    // The old text is read in full while the arguments are evaluated, before writeText replaces
    // the file. The bad first line must not stop the records after it from loading.
    writeText(home.path() / ".gemini/antigravity/brain" / id / ".system_generated/logs/transcript.jsonl",
              "not json\n" + readText(home.path() / ".gemini/antigravity/brain" / id /
                                      ".system_generated/logs/transcript.jsonl"));
    auto messages = NativeSessionReader::loadAntigravityMessages(id);
    ASSERT_TRUE(messages);
    // The input with source SYSTEM is missing, while no source and "user_explicit" both pass. An
    // unclosed tag stays as plain text. A tool message follows the text of its record, one for
    // each call with a non-empty name, and a blank response that has a tool call gives no
    // assistant message.
    EXPECT_EQ(contents(*messages), (std::vector<std::string>{
                                       "user:fix it",
                                       "user:explicit",
                                       "user:<USER_REQUEST>unclosed",
                                       "user:see these\n@image:<" + pic + ">\n@file:" + pdf,
                                       "assistant:done",
                                       "tool:edit",
                                       "assistant:",
                                       "tool:run",
                                       "assistant:@image:</abs/shot.webp>",
                                   }));
    const auto& m = *messages;
    EXPECT_EQ(m[4].reasoning, "why");
    // This is 2025-02-01 08:00:05 UTC, the planner record's own created_at, five seconds after
    // that of the user inputs.
    EXPECT_EQ(Dates::unixWholeSeconds(m[4].createdAt), 1'738'396'805);
    EXPECT_EQ(m[5].toolName, "edit");
    EXPECT_EQ(m[5].toolStatus, "done");
    // A response with thinking but no text is kept as an assistant message with empty content, so
    // the reasoning is not lost.
    EXPECT_EQ(m[6].reasoning, "only thinking");
    EXPECT_EQ(m[0].reasoning, std::nullopt);
    EXPECT_NE(m[0].id, m[1].id);

    // An id may carry the prefix "antigravity-"; it leads to the same transcript as the bare id.
    auto prefixed = NativeSessionReader::loadAntigravityMessages("antigravity-" + id);
    ASSERT_TRUE(prefixed);
    EXPECT_EQ(contents(*prefixed), contents(*messages));
    // Asking for the same id as a gemini session reaches this transcript too.
    EXPECT_EQ(contents(*NativeSessionReader::loadMessages(id, AgentKind::gemini)), contents(*messages));
    // An empty id, the bare prefix, ids with a slash or a double dot and an unknown id all give no
    // value, rather than an empty list.
    for (const std::string& bad :
         std::vector<std::string>{"", "antigravity-", "../" + id, "a/b", "x..y", "unknown-id"})
        EXPECT_EQ(NativeSessionReader::loadAntigravityMessages(bad), std::nullopt) << bad;
    // A transcript that exists but yields no message gives no value either, so callers cannot tell
    // it from a missing one.
    transcript(home, uuidID(8), {userInput("   "), {{"type", "OTHER"}}});
    EXPECT_EQ(NativeSessionReader::loadAntigravityMessages(uuidID(8)), std::nullopt);
}

TEST(AntigravityStore, XMLTagsAndWorkspaceURIs) {
    using NativeSessionReader::extractXMLTag;
    // The first complete pair is taken and its inner spaces are kept; trimming is left to the
    // caller.
    EXPECT_EQ(extractXMLTag("A", "x<A> in </A><A>2</A>"), " in ");
    // A closing tag that stands before the opening one does not complete the pair.
    EXPECT_EQ(extractXMLTag("A", "</A><A>open"), std::nullopt);
    EXPECT_EQ(extractXMLTag("A", "none"), std::nullopt);
    using NativeSessionReader::parseAllWorkspaceURIs;
    // Blanks around the list are allowed, the empty entry is dropped, %20 is decoded, a trailing
    // slash is cut and ~ is expanded. The order of the list is kept.
    EXPECT_EQ(parseAllWorkspaceURIs(" [\"file:///w/a%20b/\", \"\", \"~/p\", \"/w/c\"] "),
              (std::vector<std::string>{"/w/a b", NativeSessionReader::normalizePath("~/p"), "/w/c"}));
    // The input must be a list made up of strings: the single number in the fourth one discards
    // its valid folder too, and a bare JSON string is not accepted as a list of one.
    for (const std::string bad : {"", "  ", "{}", "[\"/w\", 1]", "not json", "\"/w\""})
        EXPECT_TRUE(parseAllWorkspaceURIs(bad).empty()) << bad;
}

TEST(AntigravityStore, FolderReaders) {
    TempHome home;
    // These two calls come before any fixture is written and show that absent files give an empty
    // list.
    EXPECT_TRUE(NativeSessionReader::readAntigravityDBWorkspaces(std::nullopt).empty());
    EXPECT_TRUE(NativeSessionReader::readAntigravityRegisteredProjects(std::nullopt).empty());
    // Row c, and row d in the ide database, keep the default date of 10:00 on 1 January, which is
    // later than row a's midnight.
    summariesDB(
        home, "main",
        {{.id = "a", .modified = "'2025-01-01T00:00:00Z'", .uris = "'[\"/w/old\"]'"},
         {.id = "b", .modified = "'2025-03-01T00:00:00Z'", .uris = "'[\"/w/new\", \"file:///w/two/\"]'"},
         {.id = "c", .uris = "''"}});
    summariesDB(home, "ide", {{.id = "d", .uris = "'[\"/w/old\"]'", .killed = "1"}});
    // Folders follow the date of their row across both databases: b first, then d, then a. /w/old
    // appears twice because repeats are kept, and the killed row still gives its folder.
    EXPECT_EQ(NativeSessionReader::readAntigravityDBWorkspaces(home.path().string() + "/"),
              (std::vector<std::string>{"/w/new", "/w/two", "/w/old", "/w/old"}));

    const fs::path projects = home.path() / ".gemini/config/projects";
    auto project = [&](const std::string& file, const Json& body) {
        writeText(projects / file, body.dump());
    };
    auto folder = [](const std::string& uri) { return Json{{"folderUri", uri}}; };
    project("p-late.json",
            {{"id", "late"}, {"projectResources", {{"resources", Json::array({folder("/z/first")})}}}});
    // One resource can name two folders, its own and that of its gitFolder; both are returned and
    // share the rank of the project.
    project("p-both.json",
            {{"id", "both"},
             {"projectResources",
              {{"resources",
                Json::array({{{"folderUri", "file:///m/a-root/"}, {"gitFolder", folder("/m/b-git")}}})}}}});
    project("unranked-b.json", {{"projectResources", {{"resources", Json::array({folder("/u/b")})}}}});
    // The id is a number, so it cannot match an entry of the order list and the project counts as
    // unranked, like the one without an id.
    project("unranked-a.json",
            {{"id", 5}, {"projectResources", {{"resources", Json::array({folder("/u/a")})}}}});
    // The extension is in capitals, so the file is not read: /x appears in neither expected list.
    project("skipped.JSON",
            {{"id", "late"}, {"projectResources", {{"resources", Json::array({folder("/x")})}}}});
    writeText(projects / "broken.json", "{");
    const fs::path macPlace = home.path() / "Library/Application Support/Antigravity/app_storage.json";
    const fs::path linuxPlace = home.path() / ".config/Antigravity/app_storage.json";
    // The value of projectsOrder is itself a string that holds a JSON list, so it is decoded
    // twice. "late" stands at places 0 and 2 and "both" at 1; by its first place "late" would come
    // before "both".
    writeText(macPlace, Json{{"projectsOrder", "[\"late\", \"both\", \"late\"]"}}.dump());
    // "late" ranks by its later place; the unranked come last by path.
    const std::vector<std::string> ranked = {"/m/a-root", "/m/b-git", "/z/first", "/u/a", "/u/b"};
    // The order expected when no usable ranking is found: all folders by path, with no project
    // preferred.
    const std::vector<std::string> byPath = {"/m/a-root", "/m/b-git", "/u/a", "/u/b", "/z/first"};
    EXPECT_EQ(NativeSessionReader::readAntigravityRegisteredProjects(std::nullopt), ranked);
    // The Linux place, in the configuration home, comes first.
    writeText(linuxPlace, "{\"projectsOrder\": 3}");
    // The file in the Linux place decides merely by being there. Its order is not usable, yet the
    // good one in the other place is not tried.
    EXPECT_EQ(NativeSessionReader::readAntigravityRegisteredProjects(std::nullopt), byPath);
    EXPECT_EQ(NativeSessionReader::readAntigravityRegisteredProjects(home.path().string()), byPath);
    // With this place gone, the ranking can only come from the Linux file written next.
    fs::remove(macPlace);
    writeText(linuxPlace, Json{{"projectsOrder", "[\"late\", \"both\", \"late\"]"}}.dump());
    EXPECT_EQ(NativeSessionReader::readAntigravityRegisteredProjects(std::nullopt), ranked);
    {
        const fs::path xdg = home.path() / "xdg";
        writeText(xdg / "Antigravity/app_storage.json", "{\"projectsOrder\": 3}");
        // The override lasts until the end of this block. While it is set, the file under xdg
        // takes the place of the one under .config, which holds the good order.
        ScopedEnv config("XDG_CONFIG_HOME", xdg.string());
        EXPECT_EQ(NativeSessionReader::readAntigravityRegisteredProjects(std::nullopt), byPath);
        EXPECT_EQ(NativeSessionReader::readAntigravityRegisteredProjects(home.path().string()), ranked)
            << "a home folder given is read on its own";
    }
}

// The reader works on files that belong to another program, so listing, loading and folder lookups
// must leave the whole home folder as it was.
TEST(AntigravityStore, ReadingChangesNoFile) {
    TempHome home;
    const std::string id = uuidID(1);
    auto db = summariesDB(home, "main", {{.id = id, .title = "'t'", .uris = "'[\"/w\"]'"}});
    // A database in write-ahead-log mode without its log files: none may appear.
    makeDatabase(home.path() / ".gemini/antigravity-cli/conversation_summaries.db",
                 std::string("PRAGMA journal_mode=WAL;") + kAntigravitySummariesSchema +
                     Summary{.id = "wal-row", .title = "'w'"}.insert());
    // Checks the starting point: if the log file were still there after setup, the comparison
    // below could not show that reading creates one.
    ASSERT_FALSE(fs::exists(home.path() / ".gemini/antigravity-cli/conversation_summaries.db-wal"));
    transcript(home, id, {userInput("hello")});
    transcript(home, uuidID(2), {userInput("transcript only")});
    writeText(home.path() / ".gemini/config/projects/p.json",
              Json{{"projectResources", {{"resources", Json::array({{{"folderUri", "/w"}}})}}}}.dump());
    setAge(db, 5);
    // Taken after the last fixture write and after setAge, so a difference later on can only come
    // from the reader.
    const auto before = treeState(home.path());
    auto sessions = NativeSessionReader::listSessions(AgentKind::antigravity, "antigravity", std::nullopt);
    // The three are the row in main, the row in the database in write-ahead-log mode and the
    // conversation that has only a transcript.
    EXPECT_EQ(sessions.size(), 3u);
    EXPECT_TRUE(NativeSessionReader::loadMessages(id, AgentKind::antigravity));
    // The results of these calls are dropped on purpose; only their effect on the files matters.
    NativeSessionReader::readAntigravityDBWorkspaces(std::nullopt);
    NativeSessionReader::readAntigravityRegisteredProjects(std::nullopt);
    NativeSessionReader::discoveredWorkspaces(AgentKind::antigravity);
    NativeSessionReader::nativeSessionIndexFingerprint(AgentKind::antigravity);
    EXPECT_EQ(treeState(home.path()), before);
}

TEST(AntigravityStore, EachDatabaseGivesAtMostThreeHundredRows) {
    TempHome home;
    std::vector<Summary> main, cli;
    for (int i = 0; i < 310; ++i) {
        // Builds valid times that rise with i: 65 gives 00:11:05 and 309 gives 00:15:09. Starting
        // the minutes at 10 keeps them at two digits without padding.
        const std::string time = sqlQuoted("2025-01-01T00:" + std::to_string(10 + i / 60) + ":" +
                                           (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + "Z");
        main.push_back({.id = "m" + std::to_string(i), .modified = time});
        cli.push_back({.id = "c" + std::to_string(i), .modified = time});
    }
    summariesDB(home, "main", main);
    summariesDB(home, "cli", cli);
    auto sessions = NativeSessionReader::listAntigravitySessions("ag");
    // The limit applies to each database separately: 310 rows in each are cut to 300, and both
    // sets are kept.
    EXPECT_EQ(sessions.size(), 600u);
    // Ten rows of main are dropped, m0 to m9. m9 is the newest of them, so it marks the exact edge
    // of the limit.
    EXPECT_EQ(
        std::count_if(sessions.begin(), sessions.end(), [](const PylonSession& s) { return s.id == "m9"; }),
        0)
        << "the oldest rows of a database are left out";
}
