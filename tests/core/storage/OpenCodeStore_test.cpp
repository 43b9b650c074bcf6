/*
 * Checks how NativeSessionReader turns an OpenCode SQLite database into session lists and
 * messages. Helpers build SQL text for session, message and part rows, openCodeDB runs it after
 * the schema under a TempHome, and the tests then compare what the reader returns. Together they
 * fix which rows are left out, how times, models and attachments are converted, and how many
 * sessions are listed. One test also compares the folder tree before and after reading.
 */
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/NativeStores.hpp"
#include "support/NativeStoreFixtures.hpp"
#include "support/TempHome.hpp"

#include <gtest/gtest.h>

using namespace zerva;
using namespace zerva::testing;
namespace fs = std::filesystem;

namespace {

// rows is SQL run as it stands after the schema, so a test can add odd rows that the helpers below
// do not produce.
fs::path openCodeDB(const TempHome& home, const std::string& rows) {
    return makeDatabase(home.path() / ".local/share/opencode/opencode.db",
                        std::string(kOpenCodeSchema) + rows);
}

// updated, archived and parent go into the statement as raw SQL: pass NULL, a number, or a string
// with its own quotes such as "'seconds'". The id is also placed unescaped in the title, so it
// must not contain a single quote.
std::string sessionRow(const std::string& id, const std::string& directory, const std::string& updated,
                       const std::string& archived = "NULL", const std::string& parent = "NULL") {
    return "INSERT INTO session VALUES (" + sqlQuoted(id) + ", " + sqlQuoted(directory) + ", 'title " + id +
           "', " + updated + ", 'gpt-x', " + archived + ", " + parent + ");";
}

// A message of session "s" created at `time`, and its parts in order (ids p1, p2, ...).
std::string messageRows(const std::string& id, int64_t time, const std::string& document,
                        const std::vector<Json>& parts) {
    std::string sql = "INSERT INTO message VALUES (" + sqlQuoted(id) + ", 's', " + std::to_string(time) +
                      ", " + sqlQuoted(document) + ");";
    // Part ids count from zero: "m1-p0", "m1-p1". Their order as text matches the list only up to
    // "-p9", and the longest message below has exactly ten parts.
    for (size_t i = 0; i < parts.size(); ++i)
        sql += "INSERT INTO part VALUES (" + sqlQuoted(id + "-p" + std::to_string(i)) + ", " + sqlQuoted(id) +
               ", " + sqlQuoted(parts[i].dump()) + ");";
    return sql;
}

Json text(const std::string& t) {
    return {{"type", "text"}, {"text", t}};
}

// Puts role, content, reasoning and tool status in one string. A "-" marks a missing value, which
// keeps it apart from one that is present but empty.
std::string describe(const PylonMessage& m) {
    return std::string(PylonMessage::roleText(m.role)) + ":" + m.content + "|" + m.reasoning.value_or("-") +
           "|" + m.toolStatus.value_or("-");
}

} // namespace

TEST(OpenCodeStore, ListingLeavesOutArchivedAndChildSessions) {
    TempHome home;
    EXPECT_TRUE(NativeSessionReader::listOpenCodeSessions("opencode").empty());
    // The archived row, the child and the row with an empty id carry the latest time in seconds,
    // so they would stand near the top if they were let through.
    openCodeDB(home, sessionRow("seconds", "/w/app/", "1700000100") +
                         sessionRow("millis", "", "1700000200000") +
                         sessionRow("archived", "/w", "1800000000", "1700000000") +
                         sessionRow("child", "/w", "1800000000", "NULL", "'seconds'") +
                         sessionRow("", "/w", "1800000000") + sessionRow("zero", "/w", "0") +
                         "INSERT INTO session VALUES ('nulls', NULL, NULL, NULL, NULL, NULL, NULL);" +
                         "INSERT INTO session VALUES ('json', '/w', 't', 1600000000, "
                         "'{\"id\":\"m-1\",\"providerID\":\"p\",\"variant\":\"default\"}', NULL, NULL);" +
                         "INSERT INTO session VALUES ('bare', '/w', 't', 1500000000, '{\"id\":\"m-2\"}', NULL, NULL);");
    // Lower bound for the "zero" row: a stored time of 0 is replaced by the current time.
    const auto before = Dates::now();
    auto sessions = NativeSessionReader::listOpenCodeSessions("my-oc");
    // Rows are ordered by stored time, newest first. "zero" therefore stays near the end although
    // it reports the current time, and the NULL time comes last.
    ASSERT_EQ(ids(sessions), (std::vector<std::string>{"millis", "seconds", "json", "bare", "zero", "nulls"}));
    EXPECT_EQ(Dates::unixWholeSeconds(sessions[0].updatedAt), 1'700'000'200);
    // An empty directory falls back to the home folder, and "/w/app/" loses its trailing slash.
    EXPECT_EQ(sessions[0].cwd, home.path().string());
    EXPECT_EQ(sessions[1].cwd, "/w/app");
    // The agent id and the provider both repeat the argument "my-oc"; neither comes from the
    // database.
    EXPECT_EQ((sessions[1].title + "|" + sessions[1].model + "|" + sessions[1].agentID + "|" +
               sessions[1].provider + "|" + *sessions[1].externalSessionID),
              "title seconds|gpt-x|my-oc|my-oc|seconds");
    EXPECT_EQ(Dates::unixWholeSeconds(sessions[1].updatedAt), 1'700'000'100);
    EXPECT_EQ(sessions[1].revision, 1);
    // OpenCode's own model record becomes the "provider/model" its -m takes.
    EXPECT_EQ(sessions[2].model, "p/m-1");
    // Without a providerID the model id stands alone, with no slash in front.
    EXPECT_EQ(sessions[3].model, "m-2");
    EXPECT_GE(sessions[4].updatedAt, before);
    EXPECT_EQ((sessions[5].title + "|" + sessions[5].model), "|");
}

TEST(OpenCodeStore, PartsBecomeMessages) {
    TempHome home;
    const std::string user = R"({"role":"USER"})", assistant = R"({"role":"assistant"})";
    // The tool part lies between two texts, yet it becomes a message of its own ahead of them, and
    // the texts are joined by a line feed. "USER" in capitals is still a user.
    openCodeDB(home, messageRows("m1", 1700000001, user,
                                 {text("first"), {{"type", "tool"}, {"tool", "bash"}}, text("second")}) +
                         messageRows("m2", 1700000002, assistant, {{{"type", "tool"}, {"tool", "edit"}}}) +
                         messageRows("m3", 1700000003, "not json", {}) +
                         messageRows("m4", 1700000004, R"({"role":"critic"})",
                                     {{{"type", "reasoning"}, {"text", "  thought  "}}, text("   ")}) +
                         messageRows("m5", 1700000005000, "[1]",
                                     {{{"type", "file"}, {"url", "file:///w/docs/a%20b.pdf"}},
                                      {{"type", "file"}, {"url", "https://example.invalid/x.png"}},
                                      {{"type", "image"}, {"path", "/w/shot.txt"}},
                                      {{"type", "file"}, {"filePath", "/w/pic"}, {"mimeType", "IMAGE/png"}},
                                      {{"type", "attachment"}, {"file_path", "/w/BIG.JPG"}},
                                      {{"type", "file"}, {"path", "/w/notes.md"}},
                                      {{"type", "file"}, {"path", "/w/notes.md"}},
                                      {{"type", "file"}, {"path", "relative.png"}},
                                      {{"type", "text"}, {"text", 5}},
                                      {{"type", "snapshot"}, {"text", "ignored"}}}) +
                         messageRows("m6", 1700000006, "{}", {text("   ")}) +
                         messageRows("m7", 1700000007, "{}", {}) +
                         "INSERT INTO part VALUES ('junk', 'm7', 'not json');" +
                         messageRows("m8", 1700000008, R"({"role":"user"})", {text("last")}) +
                         "INSERT INTO message VALUES ('other', 't', 1, '{}');");
    auto messages = NativeSessionReader::loadOpenCodeMessages("s");
    ASSERT_TRUE(messages);
    std::vector<std::string> rows;
    for (const auto& m : *messages)
        rows.push_back(describe(m));
    // m3, m6 and m7 vanish, having no usable part. The unknown role in m4 becomes assistant, and
    // its blank text is dropped while the reasoning is trimmed. In m5 a part counts as an image by
    // its type, its MIME type or its file extension, the latter two in any case. The web address,
    // the relative path, the numeric text and the snapshot add nothing, and the repeated file is
    // kept twice.
    EXPECT_EQ(
        rows,
        (std::vector<std::string>{
            "tool:bash|-|done",
            "user:first\nsecond|-|-",
            "tool:edit|-|done",
            "assistant:|thought|-",
            "user:last|-|-",
            // Stored in milliseconds, so the database orders it last.
            "assistant:@file:/w/docs/a b.pdf\n@image:</w/shot.txt>\n@image:</w/pic>\n@image:</w/BIG.JPG>\n"
            "@file:/w/notes.md\n@file:/w/notes.md|-|-",
        }));
    const auto& m = *messages;
    EXPECT_EQ(m[0].toolName, "bash");
    EXPECT_EQ(Dates::unixWholeSeconds(m[0].createdAt), 1'700'000'001)
        << "the tool carries its message's time";
    EXPECT_EQ(Dates::unixWholeSeconds(m[5].createdAt), 1'700'000'005) << "milliseconds";
    EXPECT_NE(m[1].id, m[2].id);
    EXPECT_EQ(NativeSessionReader::loadOpenCodeMessages("t"), std::nullopt) << "a message without text";
    EXPECT_EQ(NativeSessionReader::loadOpenCodeMessages("unknown"), std::nullopt);
    // Pasted into a statement, this id would match every row and bring back messages. No result
    // shows that it is compared as a plain value.
    EXPECT_EQ(NativeSessionReader::loadOpenCodeMessages("s' OR '1'='1"), std::nullopt);
    EXPECT_EQ(NativeSessionReader::loadMessages("s", AgentKind::opencode)->size(), rows.size());
}

TEST(OpenCodeStore, ReadingChangesNoFile) {
    TempHome home;
    EXPECT_EQ(NativeSessionReader::loadOpenCodeMessages("s"), std::nullopt) << "no database";
    // WAL mode is the demanding case, because an ordinary connection to such a database may create
    // log and shared-memory files beside it.
    auto db = makeDatabase(home.path() / ".local/share/opencode/opencode.db",
                           std::string("PRAGMA journal_mode=WAL;") + kOpenCodeSchema +
                               sessionRow("s", "/w", "1") + messageRows("m", 1, "{}", {text("hi")}));
    // Moves the time into the past before the snapshot is taken, so that a write during the reads
    // would show as a newer time.
    setAge(db, 5);
    const auto before = treeState(home.path());
    EXPECT_EQ(ids(NativeSessionReader::listSessions(AgentKind::opencode, "opencode", std::nullopt)),
              std::vector<std::string>{"s"});
    EXPECT_TRUE(NativeSessionReader::loadMessages("s", AgentKind::opencode));
    // The results of these two calls are dropped on purpose; only their effect on the files
    // matters.
    NativeSessionReader::discoveredWorkspaces(AgentKind::opencode);
    NativeSessionReader::nativeSessionIndexFingerprint(AgentKind::opencode);
    EXPECT_EQ(treeState(home.path()), before);
}

TEST(OpenCodeStore, ListingGivesAtMostThreeHundred) {
    TempHome home;
    // A single transaction spares SQLite a separate commit for each of the 310 rows.
    std::string rows = "BEGIN;";
    for (int i = 0; i < 310; ++i)
        rows += sessionRow("s" + std::to_string(i), "/w", std::to_string(1'700'000'000 + i));
    openCodeDB(home, rows + "COMMIT;");
    auto sessions = NativeSessionReader::listOpenCodeSessions("opencode");
    ASSERT_EQ(sessions.size(), 300u);
    // Newest first, s309 down to s10 makes 300 rows, so the ten oldest, s0 to s9, are the ones cut
    // off.
    EXPECT_EQ((sessions.front().id + "|" + sessions.back().id), "s309|s10");
}
