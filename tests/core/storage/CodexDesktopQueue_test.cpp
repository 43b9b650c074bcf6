/*
 * Checks how prompts queued in the Codex desktop database come back from NativeSessionReader. Rows
 * are put together as SQL text, written to `.codex/queue_1.sqlite` under a temporary home, and
 * read back through calls that name only a thread and an agent kind. The TempHome therefore has to
 * exist before the database is made or the reader is called. One test skips the database and feeds
 * raw payload strings straight to the text extraction.
 */
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/NativeStores.hpp"
#include "platform/Random.hpp"
#include "support/NativeStoreFixtures.hpp"
#include "support/TempHome.hpp"

#include <gtest/gtest.h>

using namespace zerva;
using namespace zerva::testing;
namespace fs = std::filesystem;

namespace {

fs::path queueDB(const TempHome& home, const std::string& rows) {
    return makeDatabase(home.path() / ".codex/queue_1.sqlite", std::string(kCodexQueueSchema) + rows);
}

// The id is pasted in as SQL text, so a caller passes `'late'` with its quotes or a bare NULL.
// Thread and payload are plain strings and are quoted here.
std::string item(const std::string& id, const std::string& thread, const std::string& payload, int order,
                 int64_t createdAtMs) {
    return "INSERT INTO queued_items VALUES (" + id + ", " + sqlQuoted(thread) + ", " + sqlQuoted(payload) +
           ", " + std::to_string(order) + ", " + std::to_string(createdAtMs) + ");";
}

std::vector<std::string> texts(const std::vector<NativeSessionReader::NativeQueuedPrompt>& prompts) {
    std::vector<std::string> out;
    for (const auto& p : prompts)
        out.push_back(p.text);
    return out;
}

} // namespace

TEST(CodexDesktopQueue, PayloadText) {
    // Blank or non-string members are passed over for the next candidate: with message 3 and
    // content "from content", the content wins. An array of objects is joined by newlines without
    // its blank parts, giving "a\nb", but one bare string inside makes the whole array unusable,
    // so input is taken. If no member yields text, the payload itself is the answer.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"  \n ", ""},
        {"plain words", "plain words"},
        {"  {broken  ", "{broken"},
        {R"("  a json string  ")", "a json string"},
        {R"("   ")", ""},
        {"[1, 2]", "[1, 2]"},
        {"42", "42"},
        {R"({"text": "  spaced  "})", "spaced"},
        {R"({"text": "  ", "prompt": "from prompt"})", "from prompt"},
        {R"({"message": 3, "content": "from content"})", "from content"},
        {R"({"content": [{"text": "a"}, {"text": "  "}, {"content": "b"}]})", "a\nb"},
        {R"({"content": [{"text": " "}], "input": "from input"})", "from input"},
        {R"({"content": [{"text": "a"}, "b"], "input": "mixed array skipped"})", "mixed array skipped"},
        {R"({"payload": {"message": 1, "prompt": " nested "}})", "nested"},
        {R"({"text": "", "payload": {"content": "   "}})", R"({"text": "", "payload": {"content": "   "}})"},
        {R"({"other": 1})", R"({"other": 1})"},
    };
    for (const auto& [payload, expected] : cases)
        EXPECT_EQ(NativeSessionReader::extractQueuedPromptText(payload), expected) << payload;
}

TEST(CodexDesktopQueue, PromptsOfOneThreadInQueueOrder) {
    TempHome home;
    EXPECT_TRUE(NativeSessionReader::loadQueuedPrompts("t1", AgentKind::codex).empty()) << "no database";
    EXPECT_EQ(NativeSessionReader::codexQueueMaxRevision(), 0);
    // Rows go in out of order on purpose. Two share order 1, so the creation times 1000 and 2000
    // must decide between them. The two blank prompts have order 0 and would come first if they
    // were not dropped.
    queueDB(home, item("'late'", "t1", R"({"text": "third"})", 2, 1000) +
                      item("'early-second'", "codex-t1", "second", 1, 2000) +
                      item("'early-first'", "t1", "first", 1, 1000) + item("'blank'", "t1", "   ", 0, 1) +
                      item("'empty-string'", "t1", R"("  ")", 0, 2) + item("NULL", "t1", "no id", 3, 5) +
                      item("'other'", "t2", "other thread", 0, 0) +
                      "INSERT INTO queued_thread_revisions VALUES ('t1', 7), ('t2', 12), ('t3', NULL);");

    // The id is trimmed before use, and its prefixed form finds rows stored under either spelling,
    // "codex-t1" or "t1".
    auto prompts = NativeSessionReader::loadQueuedPrompts(" codex-t1 \n", AgentKind::codex);
    ASSERT_EQ(texts(prompts), (std::vector<std::string>{"first", "second", "third", "no id"}));
    const NativeSessionReader::NativeQueuedPrompt first{.id = "early-first",
                                                        .sessionID = "t1",
                                                        .text = "first",
                                                        .source = "desktop",
                                                        .createdAtMs = 1000,
                                                        .order = 1};
    EXPECT_EQ(prompts[0], first);
    // The session id is the thread id as stored in the row, not the id that was asked for.
    EXPECT_EQ(prompts[1].sessionID, "codex-t1");
    // A row with a NULL id still gets a valid upper-case UUID, made up while reading, so it can't
    // serve as a key between two reads.
    EXPECT_TRUE(Uuid::isValid(prompts[3].id)) << prompts[3].id;
    EXPECT_EQ(prompts[3].id, Text::asciiUpper(prompts[3].id));
    auto again = NativeSessionReader::loadQueuedPrompts("codex-t1", AgentKind::codex);
    ASSERT_EQ(again.size(), 4u);
    EXPECT_NE(again[3].id, prompts[3].id) << "a NULL id is new on every read";

    EXPECT_EQ(texts(NativeSessionReader::loadQueuedPrompts("t1", AgentKind::codex)),
              (std::vector<std::string>{"first", "third", "no id"}))
        << "without the prefix only the bare thread id matches";
    for (const std::string id : {"", "   ", "t9"})
        EXPECT_TRUE(NativeSessionReader::loadQueuedPrompts(id, AgentKind::codex).empty()) << id;
    for (AgentKind kind : {AgentKind::claudeCode, AgentKind::hermes, AgentKind::gpt})
        EXPECT_TRUE(NativeSessionReader::loadQueuedPrompts("t1", kind).empty()) << rawValue(kind);
    // The maximum runs over all threads, not just the one read above: of 7, 12 and NULL it is 12.
    EXPECT_EQ(NativeSessionReader::codexQueueMaxRevision(), 12);
}

TEST(CodexDesktopQueue, ReadingChangesNoFile) {
    TempHome home;
    // Write-ahead mode matters here, because an ordinary open of such a database can leave -wal
    // and -shm files beside it, which the comparison of the two trees would show.
    auto db = makeDatabase(home.path() / ".codex/queue_1.sqlite",
                           std::string("PRAGMA journal_mode=WAL;") + kCodexQueueSchema +
                               item("'a'", "t", "hello", 0, 1) +
                               "INSERT INTO queued_thread_revisions VALUES ('t', 3);");
    setAge(db, 5);
    const auto before = treeState(home.path());
    EXPECT_EQ(texts(NativeSessionReader::loadQueuedPrompts("t", AgentKind::codex)),
              std::vector<std::string>{"hello"});
    EXPECT_EQ(NativeSessionReader::codexQueueMaxRevision(), 3);
    EXPECT_EQ(treeState(home.path()), before);
}

TEST(CodexDesktopQueue, AQueueWithoutItsTablesGivesNothing) {
    TempHome home;
    // A valid database without the expected tables must give the same answers as no database at
    // all: an empty list and revision 0.
    makeDatabase(home.path() / ".codex/queue_1.sqlite", "CREATE TABLE unrelated (x);");
    EXPECT_TRUE(NativeSessionReader::loadQueuedPrompts("t", AgentKind::codex).empty());
    EXPECT_EQ(NativeSessionReader::codexQueueMaxRevision(), 0);
}
