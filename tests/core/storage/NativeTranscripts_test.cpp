// The transcript readers of the three JSON Lines stores (Claude Code, Codex, Antigravity) under damage and
// while their agent writes: a bad byte costs at most its line, a cut last line waits for the rest, a file
// appended in pieces always loads, pages agree with the whole load, and no file that is not a regular file
// can hold a reader up.
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/NativeStoreSupport.hpp"
#include "core/storage/NativeStores.hpp"
#include "core/storage/TranscriptPages.hpp"
#include "support/NativeStoreFixtures.hpp"
#include "support/TempHome.hpp"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <thread>

using namespace zerva;
using namespace zerva::testing;
namespace fs = std::filesystem;

namespace {

const std::string kReplacement = "\xEF\xBF\xBD"; // U+FFFD

// One JSON Lines store: where a session's transcript lies and the record of one user prompt.
struct TranscriptStore {
    const char* name;
    AgentKind kind;
    std::string id;
    // Plain function pointers are enough because the lambdas below capture nothing. The path must
    // be one the reader's own search finds for the id.
    fs::path (*file)(const fs::path& home, const std::string& id);
    Json (*userRecord)(const std::string& text);
};

// The id sits in a different place for each store: the whole file stem, the end of a rollout name,
// or a folder name. Claude Code has to stay first, since the paging test takes kStores[0] and
// calls the Claude loaders with it.
const TranscriptStore kStores[] = {
    {"claude", AgentKind::claudeCode, "c-session",
     [](const fs::path& home, const std::string& id) {
         return home / ".claude/projects/p" / (id + ".jsonl");
     },
     [](const std::string& text) { return claudeUser(text); }},
    {"codex", AgentKind::codex, "t-session",
     [](const fs::path& home, const std::string& id) {
         return home / ".codex/sessions/2025/01/02" / ("rollout-2025-01-02T10-00-00-" + id + ".jsonl");
     },
     [](const std::string& text) {
         // Of the three braces before the inner "type", the outermost makes content an array, here
         // with a single object in it.
         return Json{{"type", "response_item"},
                     {"payload",
                      {{"type", "message"},
                       {"role", "user"},
                       {"content", {{{"type", "input_text"}, {"text", text}}}}}}};
     }},
    {"antigravity", AgentKind::antigravity, "6f1c2a4e-0000-4000-8000-00000000aaaa",
     [](const fs::path& home, const std::string& id) {
         return home / ".gemini/antigravity/brain" / id / ".system_generated/logs/transcript.jsonl";
     },
     [](const std::string& text) {
         return Json{{"type", "USER_INPUT"}, {"content", text}};
     }},
};

// dump() without an indent escapes line breaks inside strings, so the line feed added here is the
// only one in the record.
std::string line(const TranscriptStore& store, const std::string& text) {
    return store.userRecord(text).dump() + "\n";
}

// The stream is closed on return, so the bytes of one call are in the file before the next call or
// load begins.
void append(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
}

// A transcript that cannot be loaded and one without messages both come back as an empty list;
// tests that need the difference call loadMessages themselves.
std::vector<std::string> loaded(const TranscriptStore& store) {
    auto messages = NativeSessionReader::loadMessages(store.id, store.kind);
    return messages ? contents(*messages) : std::vector<std::string>{};
}

} // namespace

TEST(NativeTranscripts, ABadByteCostsAtMostItsLineAndACutLastLineWaitsForTheRest) {
    for (const TranscriptStore& store : kStores) {
        SCOPED_TRACE(store.name);
        TempHome home;
        const fs::path path = store.file(home.path(), store.id);
        fs::create_directories(path.parent_path());
        // A Latin-1 "é" inside a prompt, a line of stray bytes, and a last line cut inside "話".
        const std::string cjk = line(store, "會話");
        // "話" takes three bytes in UTF-8 and the cut keeps the first, so the last line also lacks
        // its closing quote, its braces and its line feed.
        const size_t cut = cjk.find("話") + 1;
        // The stray byte is put in after dump(), which refuses text that is not valid UTF-8;
        // "cafX" holds its place until then.
        writeText(path, line(store, "first") + Text::replaceAll(line(store, "cafX"), "cafX", "caf\xE9") +
                            "\xFF\xFE\n" + cjk.substr(0, cut));
        // The bad byte turns into one replacement character and its line survives. The line of
        // stray bytes and the cut line leave no message at all, not even a partial one.
        EXPECT_EQ(loaded(store), (std::vector<std::string>{"user:first", "user:caf" + kReplacement}));
        auto page = NativeSessionReader::loadMessagePage(store.id, store.kind, 5, 0, "latest");
        ASSERT_TRUE(page);
        // Paging at this point matters for the second half: the reader has now seen the cut line
        // and must not treat it as dealt with.
        EXPECT_EQ(page->total, 2);

        append(path, cjk.substr(cut)); // the writer finishes its line
        EXPECT_EQ(loaded(store),
                  (std::vector<std::string>{"user:first", "user:caf" + kReplacement, "user:會話"}));
        // The newest message was written in two goes around an earlier page, so getting it whole
        // shows that the cut line was read again from its start.
        page = NativeSessionReader::loadMessagePage(store.id, store.kind, 1, 0, "latest");
        ASSERT_TRUE(page);
        EXPECT_EQ(page->total, 3);
        EXPECT_EQ(contents(page->rows), std::vector<std::string>{"user:會話"});
    }
}

TEST(NativeTranscripts, ADatabaseTextThatIsNotUTF8CostsOnlyItsCharacter) {
    TempHome home;
    // "caf" and a Latin-1 "é" inside a part document and a Hermes message.
    const std::string latin1 = "CAST(X'636166E9' AS TEXT)";
    // SQLite takes over the bytes of a blob cast to TEXT unchanged, so the column really holds a
    // lone E9, which a literal in valid UTF-8 could not put there.
    const std::string part = "CAST(X'" +
                             std::string("7B2274797065223A2274657874222C2274657874223A22636166E9227D") +
                             "' AS TEXT)"; // {"type":"text","text":"caf\xE9"}
    // The message document '{}' names no role, and the reader then takes the assistant's; hence
    // "assistant:caf" below.
    makeDatabase(home.path() / ".local/share/opencode/opencode.db",
                 std::string(kOpenCodeSchema) + "INSERT INTO message VALUES ('m1', 's', 1700000000, '{}');" +
                     "INSERT INTO part VALUES ('p1', 'm1', " + part + ");");
    makeDatabase(home.path() / ".hermes/state.db",
                 std::string(kHermesStateSchema) + "INSERT INTO messages VALUES (1, 'h', 'user', " + latin1 +
                     ", NULL, NULL, NULL, NULL, 1700000000, NULL, 1);");
    for (auto [id, kind] : {std::pair{"s", AgentKind::opencode}, std::pair{"h", AgentKind::hermes}}) {
        auto messages = NativeSessionReader::loadMessages(id, kind);
        ASSERT_TRUE(messages) << id;
        EXPECT_EQ(contents(*messages).back(),
                  (kind == AgentKind::opencode ? "assistant:caf" : "user:caf") + kReplacement);
    }
}

TEST(NativeTranscripts, AFileAppendedInPiecesAlwaysLoadsWholeLines) {
    constexpr int kRecords = 150;
    for (const TranscriptStore& store : kStores) {
        SCOPED_TRACE(store.name);
        TempHome home;
        const fs::path path = store.file(home.path(), store.id);
        fs::create_directories(path.parent_path());
        // One whole line is there before the writer starts, so even the first load has a message
        // to return and the assertions on a missing result hold from the start.
        writeText(path, line(store, "start"));
        // Holds every message a load may return. A torn or wrongly joined line would give a text
        // outside this set.
        std::set<std::string> whole = {"user:start"};
        std::vector<std::string> records;
        for (int i = 0; i < kRecords; ++i) {
            const std::string text = "第" + std::to_string(i) + "條消息，中文內容";
            whole.insert("user:" + text);
            // The records are complete before the thread starts and are only read afterwards, so
            // they need no lock.
            records.push_back(line(store, text));
        }
        std::atomic<bool> done = false;
        std::thread writer([&] {
            for (const std::string& record : records) {
                // Three pieces, cut inside multi-byte characters.
                const size_t a = record.size() / 3 + 1, b = 2 * record.size() / 3 + 1;
                // A record of 100 bytes gives a = 34 and b = 67, thus pieces of 34, 33 and 33
                // bytes. Each append opens and closes the file, which lets a load fall between two
                // pieces.
                append(path, record.substr(0, a));
                append(path, record.substr(a, b - a));
                append(path, record.substr(b));
            }
            // Set only after the last append, so the reading loop covers the whole time of
            // writing.
            done = true;
        });
        int loads = 0;
        // The second condition guarantees one round of checks even if the writer is done before
        // the loop is reached.
        while (!done || loads == 0) {
            auto messages = NativeSessionReader::loadMessages(store.id, store.kind);
            auto page = NativeSessionReader::loadMessagePage(store.id, store.kind, 3, 0, "latest");
            ASSERT_TRUE(messages) << "load " << loads;
            ASSERT_TRUE(page) << "page " << loads;
            for (const std::string& c : contents(*messages))
                ASSERT_TRUE(whole.count(c)) << c;
            for (const std::string& c : contents(page->rows))
                ASSERT_TRUE(whole.count(c)) << c;
            ++loads;
        }
        writer.join();
        // Once the writer has ended nothing may be missing: the 150 records and the start line
        // make 151.
        EXPECT_EQ(loaded(store).size(), static_cast<size_t>(kRecords + 1));
    }
}

TEST(NativeTranscripts, PagesAgreeWithTheWholeLoadAndFollowAppendsAndRewrites) {
    // The Claude Code store, to match the loadClaude calls in the check below.
    const TranscriptStore& store = kStores[0];
    TempHome home;
    const fs::path path = store.file(home.path(), store.id);
    fs::create_directories(path.parent_path());
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += i % 7 == 3 ? "{\"type\":\"summary\"}\n" : line(store, "m" + std::to_string(i));
    writeText(path, text);

    // Takes the whole load, cut by SessionStore::paginateMessages, as the reference for the page
    // read from the file. The reference is loaded anew on each call because the file changes
    // between calls.
    auto check = [&](int64_t limit, int64_t offset, const char* order) {
        SCOPED_TRACE(std::to_string(limit) + "/" + std::to_string(offset) + "/" + order);
        const auto whole = NativeSessionReader::loadClaudeMessages(store.id);
        ASSERT_TRUE(whole);
        const auto expected = SessionStore::paginateMessages(*whole, limit, offset, order);
        const auto page = NativeSessionReader::loadClaudeMessagePage(store.id, limit, offset, order);
        ASSERT_TRUE(page);
        EXPECT_EQ(contents(page->rows), contents(expected.rows));
        EXPECT_EQ(page->total, expected.total);
        EXPECT_EQ(page->appliedOrder, expected.appliedOrder);
    };
    // Besides ordinary pages these cover an offset past the end (400 of 257), a limit of zero and
    // a limit larger than the transcript. The expected rows are not spelled out; the two ways of
    // reading must simply agree.
    const std::tuple<int64_t, int64_t, const char*> cases[] = {
        {5, 0, "latest"},   {10, 60, "oldest"}, {70, 120, "oldest"}, {5, 250, "latest"},
        {100, 0, "oldest"}, {3, 400, "oldest"}, {0, 0, "latest"},    {500, 0, "latest"},
    };
    for (const auto& [limit, offset, order] : cases)
        check(limit, offset, order);

    append(path, line(store, "appended"));
    check(5, 0, "latest");
    // There are now 258 prompts, so offset 250 leaves 8, fewer than the limit of 10.
    check(10, 250, "oldest");
    // Rewritten in place from the start: the index is built anew.
    {
        // Opening for both input and output keeps the old contents, so only the first bytes are
        // overwritten. "xx" is as long as "m0", so the change need not show in the file size.
        std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out << line(store, "xx");
    }
    check(5, 0, "latest");
    check(20, 0, "oldest");
    // The file is now much shorter than what was read before, so positions remembered from the old
    // contents no longer apply.
    writeText(path, line(store, "replaced"));
    check(5, 0, "latest");
}

TEST(NativeTranscripts, ATranscriptLargerThanTheIndexWindowIsPagedOverItsNewestBytes) {
    TempHome home;
    const fs::path path = home.path() / "t.jsonl";
    std::string text;
    for (int i = 0; i < 100; ++i)
        text += Json{{"t", "m" + std::to_string(i)}}.dump() + "\n";
    writeText(path, text);
    // Gives exactly one message for each record, so the total of a page equals the number of lines
    // in the index.
    const NativeSessionReader::RecordMessages oneEach = [](const Json& record,
                                                           std::vector<PylonMessage>& out) {
        out.push_back(NativeSessionReader::nativeMessage(PylonMessage::Role::user, record.value("t", ""),
                                                         Dates::now()));
    };
    // A line such as {"t":"m99"} takes 12 bytes with its line feed, and 300 / 12 = 25.
    constexpr uint64_t kWindow = 300; // about 25 lines
    auto page = NativeSessionReader::loadTranscriptPage(path, oneEach, 3, 0, "latest", kWindow);
    ASSERT_TRUE(page);
    EXPECT_EQ(contents(page->rows), (std::vector<std::string>{"user:m97", "user:m98", "user:m99"}));
    // The total is bounded rather than fixed, because the edge of the window may fall inside a
    // line.
    ASSERT_GT(page->total, 10);
    ASSERT_LT(page->total, 30);
    const int64_t total = page->total;
    page = NativeSessionReader::loadTranscriptPage(path, oneEach, 1, 0, "oldest", kWindow);
    // Indexed lines run up to m99, so the oldest is m(100 - total): a total of 25 gives m75.
    // "oldest" thus means the oldest inside the window, not m0.
    EXPECT_EQ(contents(page->rows), std::vector<std::string>{"user:m" + std::to_string(100 - total)});

    append(path, Json{{"t", "m100"}}.dump() + "\n");
    // A window laid afresh over the last 300 bytes would lose an old line for the new one; a total
    // one higher shows that the existing index was extended.
    page = NativeSessionReader::loadTranscriptPage(path, oneEach, 1, 0, "latest", kWindow);
    EXPECT_EQ(page->total, total + 1) << "an append joins the index, whatever its size";
    EXPECT_EQ(contents(page->rows), std::vector<std::string>{"user:m100"});
}

TEST(NativeTranscripts, NoFileOtherThanARegularOneHoldsAReaderUp) {
    TempHome home;
    const fs::path h = home.path();
    const std::string conversation = "6f1c2a4e-0000-4000-8000-00000000ffff";
    // Proper files stand beside the pipes, so the test can tell skipping a pipe from giving up on
    // the whole store.
    writeClaudeTranscript(h, "p", "real", {claudeUser("still listed", "/w/app")});
    makeDatabase(h / ".hermes/state.db", kHermesStateSchema);
    // The row goes in before the pipe takes the name of the log, while SQLite can still open and
    // write this database normally.
    execSQL(h / ".hermes/state.db", "INSERT INTO sessions VALUES ('h1', 'Hermes', '', '/w/h', 1700000000, "
                                    "NULL, NULL, 2, '', 0, 0);");
    // Covers the kinds of file the reader looks for: transcripts, settings, databases and a
    // database log. Opening a pipe for reading normally blocks until something opens it for
    // writing.
    const fs::path fifos[] = {
        h / ".claude/projects/p/fifo.jsonl",
        h / ".claude.json",
        h / ".codex/state_5.sqlite",
        h / ".codex/config.toml",
        h / ".codex/sessions/2025/rollout-fifo.jsonl",
        h / ".gemini/antigravity/conversation_summaries.db",
        h / ".gemini/antigravity/brain" / conversation / ".system_generated/logs/transcript.jsonl",
        h / ".gemini/config/projects/p.json",
        h / ".hermes/state.db-wal",
        h / ".hermes/projects.db",
        h / ".local/share/opencode/opencode.db",
    };
    for (const fs::path& fifo : fifos) {
        fs::create_directories(fifo.parent_path());
        // Stops at once on failure, because without the pipe the checks below would pass for want
        // of a file.
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
    }
    // A hang here is the fault: every one of these would once have waited for a writer for ever.
    EXPECT_EQ(ids(NativeSessionReader::listSessions(AgentKind::claudeCode, "claude-code", std::nullopt)),
              std::vector<std::string>{"real"});
    EXPECT_EQ(ids(NativeSessionReader::listSessions(AgentKind::hermes, "hermes", std::nullopt)),
              std::vector<std::string>{"h1"})
        << "a log that is not a file is left alone, the database is still read";
    // These three stores consist of nothing but pipes here, so an empty list is the right answer.
    for (AgentKind kind : {AgentKind::codex, AgentKind::antigravity, AgentKind::opencode})
        EXPECT_TRUE(NativeSessionReader::listSessions(kind, "a", std::nullopt).empty());
    // "fifo" matches the Claude Code and Codex pipes, the other id the Antigravity folder. Both
    // are tried with several kinds, which mixes pipes with absent files.
    for (const std::string& id : {std::string("fifo"), conversation}) {
        EXPECT_EQ(NativeSessionReader::loadMessages(id, AgentKind::claudeCode), std::nullopt);
        EXPECT_FALSE(NativeSessionReader::loadMessagePage(id, AgentKind::antigravity, 5, 0, "latest"));
        // The pipes were made a moment ago, so judged by age alone they would look like running
        // sessions.
        for (AgentKind kind : {AgentKind::claudeCode, AgentKind::codex, AgentKind::antigravity})
            EXPECT_FALSE(NativeSessionReader::isDesktopSessionActivelyRunning(id, kind));
    }
    EXPECT_EQ(NativeSessionReader::discoveredWorkspaces(AgentKind::antigravity), std::vector<std::string>{});
    // With a pipe in place of the settings file, both readers report no projects.
    EXPECT_TRUE(NativeSessionReader::readClaudeRegisteredProjects(std::nullopt).empty());
    EXPECT_TRUE(NativeSessionReader::readCodexConfigProjects().empty());
}
