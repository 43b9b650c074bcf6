/*
 * Checks how NativeSessionReader tells from files alone whether a session is running, and how it
 * condenses a transcript, database or folder into a fingerprint string. The tests build a store
 * inside a TempHome, set its file times and then query the reader, in that order, because a later
 * write would move the modification time again. Liveness is judged by the age of the transcript
 * and, for Claude Code and Codex, by its last record too. Fingerprints have the form
 * size:milliseconds, several entries are joined by "|", and an empty string means there was
 * nothing to read.
 */
#include "core/storage/NativeSessionReader.hpp"
#include "support/NativeStoreFixtures.hpp"
#include "support/TempHome.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace zerva;
using namespace zerva::testing;
namespace fs = std::filesystem;

namespace {

// Works out the expected fingerprint without the reader: 14 bytes modified at second 1700000000
// give "14:1700000000000". A failed stat gives "<missing>", which differs from the reader's empty
// string, so a file absent by mistake cannot make a comparison pass.
std::string entryOf(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return "<missing>";
    // The cast keeps the multiplication in 64 bits, and the integer division drops what is left
    // below a millisecond.
    const int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    return std::to_string(st.st_size) + ":" + std::to_string(ms);
}

const std::string kUserLine = R"({"type":"user","message":{"role":"user","content":"go"}})";
// The two assistant records differ only in their content block: in the cases below a text block
// ends the turn, while a tool_use block leaves it open.
const std::string kAssistantText =
    R"({"type":"assistant","message":{"content":[{"type":"text","text":"done"}]}})";
const std::string kAssistantTool =
    R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash"}]}})";

} // namespace

TEST(NativeSessionWatch, ClaudeCodeLiveness) {
    TempHome home;
    // Two folder levels lie between projects and the transcript, so the search has to descend
    // further than one project folder.
    const auto file = home.path() / ".claude/projects/deep/er/abc.jsonl";
    // The same user line is running at 5 s and idle at 18 s, so the cases place the age limit
    // between those two and do not pin it closer.
    struct Case {
        std::string name, text;
        double age;
        bool running;
    } cases[] = {
        {"user last, 5 s", kUserLine + "\n", 5, true},
        {"assistant text last, 5 s", kUserLine + "\n" + kAssistantText + "\n", 5, false},
        {"assistant tool_use last, 5 s", kUserLine + "\n" + kAssistantTool, 5, true},
        {"user last, 18 s", kUserLine + "\n", 18, false},
        {"user last, 60 s", kUserLine, 60, false},
        {"judged by the last non-empty line", kAssistantText + "\r\n\n\n", 1, false},
        {"a partly written last line", kAssistantText + "\n{\"type\":\"assis", 1, true},
        {"only line feeds", "\n\n\n", 1, false},
        {"empty", "", 1, false},
        {"modified in the future", kUserLine, -30, true},
        {"a long transcript is judged by its tail", std::string(10'000, 'x') + "\n" + kAssistantText, 2,
         false},
    };
    for (const auto& c : cases) {
        writeText(file, c.text);
        // A negative age puts the modification time ahead of the clock; -30 must still count as
        // fresh.
        setAge(file, c.age);
        // The bare id, the id with its kind in front and the id with white space around it must
        // all lead to abc.jsonl.
        for (const char* id : {"abc", "claude-abc", "  abc\n"})
            EXPECT_EQ(NativeSessionReader::isDesktopSessionActivelyRunning(id, AgentKind::claudeCode),
                      c.running)
                << c.name << " / " << id;
    }
    // Hidden folders are not searched; a moved transcript is not running and has no fingerprint.
    writeText(home.path() / ".claude/projects/.hidden/h.jsonl", kUserLine);
    // The file was written just now and ends with a user prompt, so it would count as running if
    // the search entered the hidden folder.
    EXPECT_FALSE(NativeSessionReader::isDesktopSessionActivelyRunning("h", AgentKind::claudeCode));
    writeText(file, kUserLine);
    setAge(file, 1);
    EXPECT_EQ(NativeSessionReader::desktopSessionFileFingerprint("claude-abc", AgentKind::claudeCode),
              entryOf(file));
    // A rename keeps contents and modification time, so only the new place can explain the changed
    // answers. A path found by the earlier calls must not be relied on either.
    fs::rename(file, home.path() / "abc.jsonl");
    EXPECT_FALSE(NativeSessionReader::isDesktopSessionActivelyRunning("abc", AgentKind::claudeCode));
    EXPECT_EQ(NativeSessionReader::desktopSessionFileFingerprint("abc", AgentKind::claudeCode), "");
}

TEST(NativeSessionWatch, CodexLiveness) {
    TempHome home;
    // The id is only the tail of the file name here, behind "rollout-" and the date.
    const auto file = home.path() / ".codex/sessions/2025/01/rollout-2025-01-02-T7.jsonl";
    // Every transcript opens with a started task, so the verdict has to come from the line after
    // it.
    const std::string started = R"({"type":"event_msg","payload":{"type":"task_started"}})";
    // Codex gets a longer limit than Claude Code: an unfinished turn still runs at 20 s and is
    // idle at 25 s. The end markers count only as quoted strings, so a bare task_complete leaves
    // the session running.
    struct Case {
        std::string name, last;
        double age;
        bool running;
    } cases[] = {
        {"task_complete, 20 s", R"({"type":"event_msg","payload":{"type":"task_complete"}})", 20, false},
        {"turn_aborted, 20 s", R"({"type":"event_msg","payload":{"type":"turn_aborted"}})", 20, false},
        {"anything else, 20 s", R"({"type":"response_item","payload":{"type":"reasoning"}})", 20, true},
        {"anything else, 25 s", R"({"type":"response_item","payload":{"type":"reasoning"}})", 25, false},
        {"the marker without quotes", R"({"note":task_complete})", 1, true},
    };
    for (const auto& c : cases) {
        writeText(file, started + "\n" + c.last + "\n");
        setAge(file, c.age);
        for (const char* id : {"T7", "codex-T7"})
            EXPECT_EQ(NativeSessionReader::isDesktopSessionActivelyRunning(id, AgentKind::codex), c.running)
                << c.name << " / " << id;
    }
    EXPECT_EQ(NativeSessionReader::desktopSessionFileFingerprint("codex-T7", AgentKind::codex),
              entryOf(file));
}

TEST(NativeSessionWatch, AntigravityLivenessAndUnsafeIDs) {
    TempHome home;
    // The id names a folder here, and the transcript inside it has the same file name whatever the
    // session.
    const auto file = home.path() / ".gemini/antigravity/brain/X1/.system_generated/logs/transcript.jsonl";
    // An empty record says nothing about the turn, so age alone decides: running at 5 s, idle at
    // 18 s.
    writeText(file, "{}\n");
    setAge(file, 5);
    EXPECT_TRUE(NativeSessionReader::isDesktopSessionActivelyRunning("X1", AgentKind::antigravity));
    EXPECT_TRUE(
        NativeSessionReader::isDesktopSessionActivelyRunning("antigravity-X1", AgentKind::antigravity));
    EXPECT_EQ(NativeSessionReader::desktopSessionFileFingerprint("antigravity-X1", AgentKind::antigravity),
              entryOf(file));
    setAge(file, 18);
    EXPECT_FALSE(NativeSessionReader::isDesktopSessionActivelyRunning("X1", AgentKind::antigravity));
    // ".." and "/" could reach this file from a sibling folder: never used.
    setAge(file, 1);
    // The transcript is 1 s old, so any id that reached it would be reported as running.
    // "antigravity-.." leaves ".." once the kind is taken off, and an empty id names no session.
    for (const char* id : {"../brain/X1", "Y/../X1", "antigravity-..", ""}) {
        EXPECT_FALSE(NativeSessionReader::isDesktopSessionActivelyRunning(id, AgentKind::antigravity)) << id;
        EXPECT_EQ(NativeSessionReader::desktopSessionFileFingerprint(id, AgentKind::antigravity), "") << id;
    }
}

TEST(NativeSessionWatch, KindsWithoutAStoreAreNeverRunning) {
    TempHome home;
    // A fresh Claude Code transcript for "s" exists, so a kind that wrongly fell back to that
    // store would report it.
    writeText(home.path() / ".claude/projects/p/s.jsonl", kUserLine);
    for (AgentKind kind :
         {AgentKind::gemini, AgentKind::gpt, AgentKind::claudeAI, AgentKind::aider, AgentKind::customAgent}) {
        EXPECT_FALSE(NativeSessionReader::isDesktopSessionActivelyRunning("s", kind)) << rawValue(kind);
        EXPECT_EQ(NativeSessionReader::desktopSessionFileFingerprint("s", kind), "") << rawValue(kind);
        EXPECT_EQ(NativeSessionReader::nativeSessionIndexFingerprint(kind), "") << rawValue(kind);
    }
    // Hermes does have a database store, so it stays out of the loop; this home holds no such
    // database, hence nothing runs.
    EXPECT_FALSE(NativeSessionReader::isDesktopSessionActivelyRunning("s", AgentKind::hermes));
}

TEST(NativeSessionWatch, DatabaseFingerprintsWithAndWithoutALog) {
    TempHome home;
    // For Codex the index fingerprint follows the state database, not the rollout files.
    struct Store {
        AgentKind kind;
        fs::path db;
    } stores[] = {
        {AgentKind::hermes, home.path() / ".hermes/state.db"},
        {AgentKind::opencode, home.path() / ".local/share/opencode/opencode.db"},
        {AgentKind::codex, home.path() / ".codex/state_3.sqlite"},
    };
    for (const Store& s : stores) {
        EXPECT_EQ(NativeSessionReader::nativeSessionIndexFingerprint(s.kind), "") << rawValue(s.kind);
        writeText(s.db, "database bytes");
        setMtime(s.db, 1'700'000'000);
        // "database bytes" is 14 bytes long and no real database, so the value has to come from
        // the file's size and time without opening it.
        EXPECT_EQ(NativeSessionReader::nativeSessionIndexFingerprint(s.kind), "14:1700000000000")
            << rawValue(s.kind);
        // SQLite in WAL mode commits to this log first, so the database file can stand still while
        // sessions change. That is why the log adds a second part to the fingerprint.
        const fs::path wal = s.db.string() + "-wal";
        writeText(wal, "log");
        setMtime(wal, 1'700'000'005);
        EXPECT_EQ(NativeSessionReader::nativeSessionIndexFingerprint(s.kind),
                  "14:1700000000000|3:1700000005000")
            << rawValue(s.kind);
    }
    // Hermes and OpenCode sessions all share the file of the store: the log when there is one.
    for (AgentKind kind : {AgentKind::hermes, AgentKind::opencode}) {
        EXPECT_EQ(NativeSessionReader::desktopSessionFileFingerprint("any", kind), "3:1700000005000");
        EXPECT_EQ(NativeSessionReader::desktopSessionFileFingerprint("other", kind), "3:1700000005000");
        // A blank id gives nothing even though the shared file exists.
        EXPECT_EQ(NativeSessionReader::desktopSessionFileFingerprint(" ", kind), "");
    }
    // Without its log, Hermes falls back to the fingerprint of the database file.
    fs::remove(home.path() / ".hermes/state.db-wal");
    EXPECT_EQ(NativeSessionReader::desktopSessionFileFingerprint("any", AgentKind::hermes),
              "14:1700000000000");
}

TEST(NativeSessionWatch, FolderFingerprintsFollowEntriesNotContents) {
    TempHome home;
    const auto projects = home.path() / ".claude/projects";
    EXPECT_EQ(NativeSessionReader::nativeSessionIndexFingerprint(AgentKind::claudeCode), "");
    fs::create_directories(projects);
    // A fixed time in the past makes the change of folder time caused by the next new entry
    // certain to show.
    setMtime(projects, 1'700'000'000);
    const std::string empty = NativeSessionReader::nativeSessionIndexFingerprint(AgentKind::claudeCode);
    EXPECT_EQ(empty, entryOf(projects));
    writeText(projects / "p.jsonl", "x");
    const std::string added = NativeSessionReader::nativeSessionIndexFingerprint(AgentKind::claudeCode);
    EXPECT_NE(added, empty);
    // Putting the folder time back gives a baseline taken with p.jsonl already present. The
    // rewrite that follows adds and removes no entry, so the fingerprint must stay the same
    // although the file grows.
    setMtime(projects, 1'700'000'000);
    const std::string restored = NativeSessionReader::nativeSessionIndexFingerprint(AgentKind::claudeCode);
    writeText(projects / "p.jsonl", "rewritten contents");
    EXPECT_EQ(NativeSessionReader::nativeSessionIndexFingerprint(AgentKind::claudeCode), restored);

    const auto brain = home.path() / ".gemini/antigravity/brain";
    fs::create_directories(brain);
    writeText(home.path() / ".gemini/antigravity/conversation_summaries.db", "db");
    // Antigravity combines two sources, in this order: the summaries database, then the brain
    // folder.
    EXPECT_EQ(NativeSessionReader::nativeSessionIndexFingerprint(AgentKind::antigravity),
              entryOf(home.path() / ".gemini/antigravity/conversation_summaries.db") + "|" + entryOf(brain));
}
