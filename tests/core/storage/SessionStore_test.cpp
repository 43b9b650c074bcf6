/*
 * Exercises SessionStore against real JSON files in a temporary home and compares what a change
 * returns, what the store answers afterwards, and what the file holds or a second store reads back
 * from it. Helpers build messages and sessions, and wrappers around the POSIX file system count
 * calls, inject failures or swap a file at a chosen moment. Tests about loading write their files
 * before the store is built or told to load, while tests about other processes edit the folder
 * under an open store. Revision numbers run through many checks: create gives 1, and an append, a
 * rename or a tool upsert adds one each.
 */
#include "core/models/MessageText.hpp"
#include "core/storage/SessionDigest.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Paths.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"
#include "support/TempHome.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace zerva;
using zerva::testing::readText;
using zerva::testing::TempDir;
using zerva::testing::TempHome;
using zerva::testing::writeText;

namespace {

using Role = PylonMessage::Role;

// Counts atomic writes and fails them while `failWrites` is set.
class FlakyFileSystem : public FileSystemWrapper {
public:
    // What is not overridden goes on to the POSIX file system, so tests can look at real files
    // with readText and stat.
    FlakyFileSystem() : FileSystemWrapper(makePosixFileSystem()) {}
    Status writeFileAtomic(const Path& p, std::string_view d, mode_t m) override {
        // Counted before the failure check, so an attempt that fails counts too, and an unchanged
        // count means that no write was even tried.
        ++writes;
        // The path is part of the text because a test looks for the session's file name in the
        // reported error.
        if (failWrites) return Status::error(Status::Code::ioError, "write " + p.string() + ": injected");
        return FileSystemWrapper::writeFileAtomic(p, d, m);
    }
    // Atomic, so a test may read it whatever thread the store writes from.
    std::atomic<int> writes{0};
    std::atomic<bool> failWrites{false};
};

// Each message gets a fresh random id, so tests tell messages apart by content and compare ids
// only when the same message is expected to survive a change.
PylonMessage message(Role role, std::string content) {
    PylonMessage m;
    m.id = Uuid::makeLower();
    m.role = role;
    m.content = std::move(content);
    // Session files hold dates to the whole second, so a fraction here would make a message differ
    // from its own reloaded copy.
    m.createdAt = Dates::wholeSeconds(Dates::now());
    return m;
}

// Gives a session a chosen id and date, with title, messages and counters left at their defaults.
// The parse result is dereferenced unchecked, so `updatedAt` must be a valid ISO 8601 text.
PylonSession stored(std::string id, std::string agent, std::string cwd, const char* updatedAt) {
    PylonSession s;
    s.id = std::move(id);
    s.agentID = std::move(agent);
    s.cwd = std::move(cwd);
    s.createdAt = s.updatedAt = *Dates::parseIso8601(updatedAt);
    return s;
}

// Keeps the order of the sessions, so a test can assert newest first; tests that care only about
// membership sort the result themselves.
std::vector<std::string> ids(const std::vector<PylonSession>& sessions) {
    std::vector<std::string> out;
    for (const auto& s : sessions)
        out.push_back(s.id);
    return out;
}

// Each test gets its own instance and so starts from its own temporary home, where "~" also leads.
class SessionStoreTest : public ::testing::Test {
protected:
    TempHome home;
    // Must stay below `home`: members are initialised in the order they are declared, and this one
    // reads the other.
    Path base = home.path() / "data";
    // Spells out the layout by hand instead of asking the store, so a changed folder or file name
    // makes tests fail.
    Path sessionFile(const std::string& id) const { return base / "sessions" / (id + ".json"); }
};

} // namespace

TEST_F(SessionStoreTest, CreateWritesOneOwnerOnlyFileThatReloads) {
    SessionStore store(base);
    // The last argument turns on tilde expansion. The folder is trimmed in either case: "  ~/proj
    // " becomes the home's "/proj" with it and plain "~/proj" without it.
    PylonSession s = store.create("codex", "  ~/proj  ", "gpt-5", "openai", "", true);
    EXPECT_EQ(s.cwd, home.path().string() + "/proj");
    // The text form of a UUID: 32 hex digits and 4 hyphens.
    EXPECT_EQ(s.id.size(), 36u);
    EXPECT_EQ(s.id, Text::lowercase(s.id));
    EXPECT_EQ(s.revision, 1);
    EXPECT_EQ(s.generation, 1);
    EXPECT_EQ(store.create("codex", "  ~/proj  ", "", "", "", false).cwd, "~/proj");
    // A blank folder stays empty even with expansion on, although expandTilde by itself turns
    // blank into the home folder; create has to catch this case first.
    EXPECT_EQ(store.create("codex", "   ", "", "", "", true).cwd, "");

    struct stat st;
    ASSERT_EQ(::stat(sessionFile(s.id).c_str(), &st), 0);
    // The mask drops the file type bits; 0600 lets the owner read and write and gives group and
    // others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = readText(sessionFile(s.id));
    // The needle starts with a line break and two spaces, so it proves the indentation as well as
    // the key.
    EXPECT_NE(text.find("\n  \"agentID\": \"codex\""), std::string::npos) << text; // pretty-printed

    store.appendMessage(s.id, message(Role::user, "hello"), false);
    SessionStore reopened(base);
    auto back = reopened.get(s.id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->messages.size(), 1u);
    // The open store still has the fraction of a second that the file does not keep, so its value
    // is cut before comparing.
    EXPECT_EQ(back->updatedAt, Dates::wholeSeconds(store.get(s.id)->updatedAt));
    // One for each of the three create calls above, counted by a store that knows them only from
    // their files.
    EXPECT_EQ(reopened.list(std::nullopt, std::nullopt, 100, 0).total, 3);
}

// A long message is kept cut and marked, in the file too; appends that race on one session, each making
// its digest outside the lock, all land, in order per thread, with one revision each.
TEST_F(SessionStoreTest, AppendsKeepLongMessagesCutAndLoseNoneWhenTheyRace) {
    SessionStore store(base);
    const std::string id = store.create("codex", "/p", "", "", "", false).id;
    const std::string other = store.create("codex", "/p", "", "", "", false).id;
    // Content goes 10 bytes over the limit and reasoning 20, so the length named in a marker tells
    // which of the two texts it belongs to.
    PylonMessage longOne = message(Role::user, std::string(MessageText::kKeptBytes + 10, 'x'));
    longOne.reasoning = std::string(MessageText::kKeptBytes + 20, 'y');
    store.appendMessage(id, longOne, true);
    // The first copy comes from the store that made the change, the second from a new store that
    // reads the file, so both must hold the cut text.
    for (const PylonSession& s : {*store.get(id), *SessionStore(base).get(id)}) {
        ASSERT_EQ(s.messages.size(), 1u);
        std::string content = longOne.content;
        // The expected text comes from the same function, so this checks that the store applies
        // the cut, not where the cut falls.
        MessageText::keep(content);
        EXPECT_EQ(s.messages[0].content, content);
        EXPECT_LE(s.messages[0].content.size(), MessageText::kKeptBytes);
        // The marker gives the length before the cut: kKeptBytes + 20 = 4194324, which makes the
        // limit 4194304. This literal has to change together with kKeptBytes.
        EXPECT_NE(s.messages[0].reasoning->find("原文共 4194324 字节"), std::string::npos);
        // The title is made from the first 36 characters of the message, with an ellipsis for what
        // was dropped.
        EXPECT_EQ(s.title, std::string(36, 'x') + "\u2026");
    }

    constexpr int kEach = 40;
    const std::string raced = store.create("codex", "/p", "", "", "", false).id;
    // Labels each message with its thread and a running number, which is what lets the checks
    // below recover the order within one thread.
    auto appendAll = [&](const std::string& session, const std::string& label) {
        for (int i = 0; i < kEach; ++i)
            store.appendMessage(session, message(Role::user, label + std::to_string(i)), false);
    };
    { std::jthread a(appendAll, raced, "a"), b(appendAll, raced, "b"), c(appendAll, other, "c"); }
    // The jthreads joined when their block ended, so nothing is appending any more. Two of them
    // wrote this session: 2 * 40 = 80 messages, and revision 1 + 80 = 81.
    const PylonSession s = *store.get(raced);
    ASSERT_EQ(s.messages.size(), 2u * kEach);
    EXPECT_EQ(s.revision, 1 + 2 * kEach);
    std::vector<std::string> a, b;
    // How the two threads interleave is left open; split by label, each thread's messages must
    // still come in the order it sent them.
    for (const PylonMessage& m : s.messages)
        (m.content[0] == 'a' ? a : b).push_back(m.content);
    for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(a[i], "a" + std::to_string(i));
        EXPECT_EQ(b[i], "b" + std::to_string(i));
    }
    // The third thread had a session to itself, so exactly its 40 messages must be there and none
    // from the other two.
    EXPECT_EQ(store.get(other)->messages.size(), size_t(kEach));
    EXPECT_EQ(SessionStore(base).get(raced)->messages.size(), 2u * kEach);
}

// Every change writes the file a whole write of the session gives, byte for byte: through appends, tool
// messages, a rename, a new model and external id, texts that need escaping, CJK and broken UTF-8.
TEST_F(SessionStoreTest, FileAfterManyChangesIsTheWholeSessionsDump) {
    SessionStore store(base);
    const std::string id = store.create("codex", "/p", "gpt-5", "openai", "", false).id;
    // Chosen to strain the writer: quotes and control characters that need escapes, a backslash
    // between two runs of 5000 letters, and bytes that are not UTF-8 (0xff never occurs in it, and
    // 0xc3 must not be followed by a space).
    const std::vector<std::string> texts = {"first \"line\"\nsecond\ttab\r\n",
                                            "中文回复 e\xcc\x81 \xf0\x9f\x91\xa9",
                                            std::string(5000, 'p') + "\\" + std::string(5000, 'q'),
                                            "broken \xff\xc3 end", std::string(3000, 'z')};
    // Twelve rounds over five texts bring texts back with the other role: text 0 is a user message
    // in round 0 and an assistant one in round 5.
    for (int round = 0; round < 12; ++round) {
        const std::string& text = texts[round % texts.size()];
        PylonMessage m = message(round % 2 ? Role::assistant : Role::user, text);
        // Rounds 0, 3, 6 and 9 carry reasoning, so messages with and without that field stand side
        // by side in the file.
        if (round % 3 == 0) m.reasoning = "thinking " + text;
        ASSERT_TRUE(store.appendMessage(id, m, true));
        // Four call ids take turns. Rounds 0 to 3 add a tool message each; rounds 4 to 11 replace
        // one that lies further up, so the file changes in its middle and not just at its end.
        ASSERT_TRUE(
            store.upsertToolMessage(id, "call-" + std::to_string(round % 4), "Bash", text, "running"));
        // Renamed midway so that five appends with automatic titles have gone before and six
        // follow; those six must leave the given title alone.
        if (round == 5) {
            ASSERT_TRUE(store.rename(id, " Renamed \"x\" ", std::nullopt, std::nullopt));
        }
        if (round == 7) store.setModel(id, "anthropic", "opus");
        if (round == 9) store.setExternalSessionID(id, "thread-9");
        const PylonSession whole = *store.get(id);
        // Checked in every round rather than once at the end, so a failure names the first change
        // whose file differs from a whole dump.
        ASSERT_EQ(readText(sessionFile(id)), dumpPretty(Json(whole))) << "round " << round;
    }
    const PylonSession whole = *store.get(id);
    // 12 appended messages and one tool message for each of the 4 call ids, however often those
    // were replaced.
    EXPECT_EQ(whole.messages.size(), 12u + 4u);
    EXPECT_EQ(whole.title, "Renamed \"x\"");
    EXPECT_EQ(whole.externalSessionID, "thread-9");
    PylonSession reread = *SessionStore(base).get(id);
    // Compared as dumps, since the session in memory can hold a fraction of a second that the file
    // does not.
    EXPECT_EQ(dumpPretty(Json(reread)), dumpPretty(Json(whole)));
}

// The session written last is kept whole for its next change, but a file another process wrote since wins,
// whether or not the folder's notice of it has come in.
TEST_F(SessionStoreTest, AChangeBuildsOnWhatAnotherProcessWroteSinceTheLastWrite) {
    SessionStore store(base);
    const std::string id = store.create("codex", "/p", "", "", "", false).id;
    ASSERT_TRUE(store.appendMessage(id, message(Role::user, "mine first"), false));
    PylonSession theirs = *store.get(id);
    theirs.messages = {message(Role::user, "theirs instead"), message(Role::assistant, "and a reply")};
    // The jump marks which version the next change starts from: create and one append gave 2,
    // theirs is 7, so building on theirs gives 8 where building on the kept copy would give 3.
    theirs.revision += 5;
    // Written past the store, straight to the path, and followed at once by a change, so the store
    // must check the file itself and cannot count on a notice having arrived.
    writeText(sessionFile(id), dumpPretty(Json(theirs)));
    const auto changed = store.appendMessage(id, message(Role::user, "mine again"), false);
    ASSERT_TRUE(changed);
    // Their two messages and the new one. "mine first" is gone because their version replaced it,
    // and the store must not bring it back.
    ASSERT_EQ(changed->messages.size(), 3u);
    EXPECT_EQ(changed->messages[0].content, "theirs instead");
    EXPECT_EQ(changed->messages[2].content, "mine again");
    EXPECT_EQ(changed->revision, theirs.revision + 1);
    EXPECT_EQ(SessionStore(base).get(id)->messages.size(), 3u);
}

// A change takes the session the store keeps instead of copying it, but never one a caller still holds:
// what a change handed out stays as it was.
TEST_F(SessionStoreTest, ASessionHandedOutStaysAsItWasThroughLaterChanges) {
    SessionStore store(base);
    const std::string id = store.create("codex", "/p", "", "", "", false).id;
    // Held until the end of the test, so the store may not reuse this version for any later
    // change.
    auto first = store.appendMessage(id, message(Role::user, "one"), false);
    auto second = store.appendMessage(id, message(Role::assistant, "two"), false);
    auto third = store.upsertToolMessage(id, "call-1", "Bash", "ran", "done");
    ASSERT_TRUE(first && second && third);
    // Letting go of the two newer versions leaves the store free to take its session over in place
    // for the rename; `first` is still held and must not be affected.
    second.reset();
    third.reset();
    auto renamed = store.rename(id, "named", std::nullopt, std::nullopt);
    ASSERT_TRUE(renamed);
    auto fourth = store.appendMessage(id, message(Role::user, "four"), false);
    ASSERT_TRUE(fourth);
    // Three appends or upserts and a rename came after this version, and none of them may show in
    // it.
    ASSERT_EQ(first->messages.size(), 1u);
    EXPECT_EQ(first->messages[0].content, "one");
    EXPECT_EQ(first->title, "");
    EXPECT_EQ(renamed->messages.size(), 3u);
    ASSERT_EQ(fourth->messages.size(), 4u);
    EXPECT_EQ(fourth->messages[2].content, "ran");
    EXPECT_EQ(fourth->title, "named");
    // Revisions run 2, 3, 4 for the first three changes, 5 for the rename and 6 for the last
    // append.
    EXPECT_EQ(fourth->revision, first->revision + 4);
    // The file, the version handed out and the one the store keeps must all agree after the
    // takeover.
    EXPECT_EQ(readText(sessionFile(id)), dumpPretty(Json(*fourth)));
    EXPECT_EQ(*store.get(id), *fourth);
}

// Counts how often a session file is read, to show when the store builds on what it has instead of
// reading again.
class CountingFileSystem : public FileSystemWrapper {
public:
    CountingFileSystem() : FileSystemWrapper(makePosixFileSystem()) {}
    Result<std::string> readFile(const Path& p) override {
        // Limited to .json files so that reads of anything else in the folder do not shift the
        // count.
        if (p.extension() == ".json") ++reads;
        return FileSystemWrapper::readFile(p);
    }
    std::atomic<int> reads{0};
};

// Opening a session and then changing it (a prompt's submit) reads its file once; a file another process
// wrote in between is still read.
TEST_F(SessionStoreTest, AChangeAfterAReadBuildsOnWhatWasReadUnlessTheFileChanged) {
    std::string id;
    {
        // The writer is gone at the end of this block, so the store under test is the sole one
        // open and knows the session from its file alone.
        SessionStore writer(base);
        id = writer.create("codex", "/p", "", "", "", false).id;
        ASSERT_TRUE(writer.appendMessage(id, message(Role::user, std::string(5000, 'a')), false));
    }
    auto fs = std::make_shared<CountingFileSystem>();
    SessionStore store(base, fs);
    // Taken after construction, because loading may read the file as well; the checks below count
    // from here.
    const int atStart = fs->reads;
    ASSERT_EQ(store.get(id)->messages.size(), 1u);
    // The load kept no messages at hand, so the first get has to read the file.
    EXPECT_EQ(fs->reads, atStart + 1);
    auto changed = store.appendMessage(id, message(Role::assistant, "b"), false);
    ASSERT_TRUE(changed);
    // No further read: the append builds on the session that get has just brought in.
    EXPECT_EQ(fs->reads, atStart + 1);
    EXPECT_EQ(readText(sessionFile(id)), dumpPretty(Json(*changed)));

    PylonSession theirs = *changed;
    theirs.messages.push_back(message(Role::user, "theirs, much longer than the rest"));
    theirs.revision += 5;
    // Drops the caller's hold on the latest version, so the store is the one keeping it when the
    // file changes underneath.
    changed.reset();
    ASSERT_EQ(store.get(id)->messages.size(), 2u);
    writeText(sessionFile(id), dumpPretty(Json(theirs)));
    auto after = store.appendMessage(id, message(Role::assistant, "c"), false);
    ASSERT_TRUE(after);
    // Two messages from before, theirs and the new one. Revisions: 3 after "b", 8 in their file, 9
    // after this append.
    ASSERT_EQ(after->messages.size(), 4u);
    EXPECT_EQ(after->messages[2].content, "theirs, much longer than the rest");
    EXPECT_EQ(after->revision, theirs.revision + 1);
}

// With no base given the store falls back to Paths::dataRoot(), which the fixture's home
// redirects, so the check can find the file under the temporary folder.
TEST_F(SessionStoreTest, DefaultsToTheDataRoot) {
    SessionStore store;
    EXPECT_EQ(store.sessionsDirectory(), Paths::dataRoot() / "sessions");
    PylonSession s = store.create("codex", "", "", "", "t", false);
    EXPECT_TRUE(std::filesystem::exists(home.dataRoot() / "sessions" / (s.id + ".json")));
}

TEST_F(SessionStoreTest, RevisionAndGenerationChecks) {
    SessionStore store(base);
    std::string id = store.create("codex", "/p", "", "", "old", false).id;
    store.appendMessage(id, message(Role::user, "a"), false);
    store.appendMessage(id, message(Role::assistant, "b"), false);
    store.setModel(id, "anthropic", "opus");
    store.setExternalSessionID(id, "ext-1");
    ASSERT_TRUE(store.rename(id, "  new  ", std::nullopt, std::nullopt));
    // Create gives 1, two appends make 3 and the rename 4. Setting the model or the external id
    // leaves the revision alone, so neither makes a caller's expected revision stale.
    EXPECT_EQ(*store.snapshot(id), (SessionStore::Versions{4, 1}));
    EXPECT_EQ(store.get(id)->title, "new");

    std::string before = readText(sessionFile(id));
    // Expects revision 3 where the session is at 4. The error carries the current pair, from which
    // a caller can see what it missed.
    auto stale = store.rename(id, "x", 3, std::nullopt);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), SessionStore::StoreError::conflict(4, 1));
    EXPECT_EQ(stale.error().description(), "Session revision conflict");
    EXPECT_FALSE(store.rename(id, "x", 4, 2)); // right revision, wrong generation
    // A removal is held to the same checks as a rename: generation 9 against the current 1 leaves
    // the session in place.
    EXPECT_FALSE(store.remove(id, std::nullopt, 9));
    EXPECT_EQ(store.get(id)->title, "new");
    // A refused change must not touch the file, not even to write the same session with a new
    // date.
    EXPECT_EQ(readText(sessionFile(id)), before);

    // A whole replacement carries the caller's counters.
    PylonSession replaced = *store.get(id);
    replaced.generation = 2;
    replaced.revision = 10;
    store.upsert(replaced);
    // Upsert takes the counters as they come and does not add one to them.
    EXPECT_EQ(*store.snapshot(id), (SessionStore::Versions{10, 2}));
    EXPECT_TRUE(store.rename(id, "x", 10, 2));

    // The rename just before raised the revision from 10 to 11, so 11 is what the caller must now
    // expect.
    ASSERT_TRUE(store.remove(id, 11, 2));
    EXPECT_FALSE(std::filesystem::exists(sessionFile(id)));
    // After removal each call reports the missing session in its own way: an empty optional, a
    // notFound error or a null pointer. None of them creates it again.
    EXPECT_EQ(store.get(id), std::nullopt);
    EXPECT_EQ(store.remove(id, std::nullopt, std::nullopt).error().kind,
              SessionStore::StoreError::Kind::notFound);
    EXPECT_EQ(store.rename(id, "y", std::nullopt, std::nullopt).error().description(), "Session not found");
    EXPECT_FALSE(store.snapshot(id));
    EXPECT_FALSE(store.messagesPage(id, 10, 0, "latest"));
    EXPECT_EQ(store.appendMessage(id, message(Role::user, "a"), true), nullptr);
    EXPECT_EQ(store.upsertToolMessage(id, "c", "t", "x", "running"), nullptr);
}

// The title comes from the first non-empty line of a user message, trimmed and cut to 36
// characters, when the session has no title yet and the caller asks for it.
TEST_F(SessionStoreTest, AutoTitleFromFirstUserLine) {
    std::string forty = "abcdefghij0123456789abcdefghij0123456789";
    // Two cases are easy to misread. In "blank first line" the line of three spaces counts as the
    // first non-empty one and trims to nothing, so the later text is not used. In "CR LF does not
    // cut" the pair is not taken as a line end, so the whole text becomes the title.
    struct Case {
        const char* what;
        // The title the session is created with; a blank one, like the single space in the second
        // case, still lets the message set it.
        std::string title;
        Role role;
        std::string content;
        // The cut counts characters, not bytes: two Chinese characters and 34 letters make 36,
        // although they take 40 bytes in UTF-8.
        std::string expected;
    } cases[] = {
        {"first non-empty line", "", Role::user, "\n\n  Fix the login page\nmore\nlines",
         "Fix the login page"},
        {"long line cut", " ", Role::user, forty, forty.substr(0, 36) + "\u2026"},
        {"exactly 36 kept", "", Role::user, forty.substr(0, 36), forty.substr(0, 36)},
        {"blank first line", "", Role::user, "   \nlater text", ""},
        {"CR LF does not cut", "", Role::user, "a\r\nb", "a\r\nb"},
        {"counted by character", "", Role::user, std::string(40, 'x').replace(0, 0, "中文"),
         "中文" + std::string(34, 'x') + "\u2026"},
        {"assistant sets none", "", Role::assistant, "hello", ""},
        {"existing title kept", "Mine", Role::user, "hello", "Mine"},
    };
    SessionStore store(base);
    for (const auto& c : cases) {
        std::string id = store.create("codex", "", "", "", c.title, false).id;
        auto s = store.appendMessage(id, message(c.role, c.content), true);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->title, c.expected) << c.what;
        // Append and title are one change: create gives 1 and the append 2, with or without a new
        // title.
        EXPECT_EQ(s->revision, 2) << c.what;
    }
    // The same kind of message with the flag off leaves the title empty.
    std::string id = store.create("codex", "", "", "", "", false).id;
    EXPECT_EQ(store.appendMessage(id, message(Role::user, "hello"), false)->title, "");
}

TEST_F(SessionStoreTest, UpsertToolMessage) {
    SessionStore store(base);
    std::string id = store.create("codex", "", "", "", "t", false).id;
    store.appendMessage(id, message(Role::user, "run it"), false);
    auto first = store.upsertToolMessage(id, "call-1", "shell", "started", "running");
    // The same call id finds the message of the first call and replaces its content and status
    // where it stands.
    auto second = store.upsertToolMessage(id, "call-1", "shell", "done", "completed");
    ASSERT_TRUE(first && second);
    ASSERT_EQ(second->messages.size(), 2u);
    const PylonMessage& tool = second->messages[1];
    // A replaced tool message keeps its id, so whoever refers to it by id still finds it.
    EXPECT_EQ(tool.id, first->messages[1].id);
    EXPECT_EQ(tool.role, Role::tool);
    EXPECT_EQ(tool.content, "done");
    EXPECT_EQ(tool.toolStatus, "completed");
    EXPECT_EQ(tool.toolCallID, "call-1");
    // Create, one append and two upserts: replacing a message counts as a change just like adding
    // one.
    EXPECT_EQ(second->revision, 4);

    // An empty call id matches nothing, so two such calls add two messages (2 + 2 = 4) and the
    // first keeps its content "a". The id is then stored as absent, not as an empty text.
    store.upsertToolMessage(id, "", "read", "a", "completed");
    auto s = store.upsertToolMessage(id, "", "read", "b", "completed");
    ASSERT_EQ(s->messages.size(), 4u);
    EXPECT_EQ(s->messages[3].toolCallID, std::nullopt);
    EXPECT_EQ(s->messages[2].content, "a");
}

TEST_F(SessionStoreTest, UnchangedExternalIDWritesNothing) {
    auto fs = std::make_shared<FlakyFileSystem>();
    SessionStore store(base, fs);
    std::string id = store.create("codex", "", "", "", "t", false).id;
    // A real change, which is written to the file; the baselines below are taken after it.
    store.setExternalSessionID(id, "ext");
    Timestamp updated = store.get(id)->updatedAt;
    int writes = fs->writes;
    // The same id again, an empty id and two unknown sessions are all no-ops. No return value is
    // checked here, so the write count and the date have to show it.
    store.setExternalSessionID(id, "ext");
    store.setExternalSessionID(id, "");
    store.setExternalSessionID("unknown", "ext");
    store.setModel("unknown", "p", "m");
    EXPECT_EQ(fs->writes, writes);
    EXPECT_EQ(store.get(id)->updatedAt, updated);
    // Still 1 although the external id was really set once, since that change does not count as a
    // revision.
    EXPECT_EQ(store.get(id)->revision, 1);
}

TEST_F(SessionStoreTest, ListFiltersByAgentAndNormalisedFolder) {
    SessionStore store(base);
    // The seconds fix the order, newest first: claude (06), proj (05), sub (04), project (03),
    // home (01). The pages below rely on it.
    store.upsert(stored("proj", "codex", "/a/proj", "2025-01-01T00:00:05Z"));
    // Stored as a file URL with a slash at the end; it must be brought to the form /a/proj/sub
    // before folders are compared.
    store.upsert(stored("sub", "codex", "file:///a/proj/sub/", "2025-01-01T00:00:04Z"));
    store.upsert(stored("project", "codex", "/a/project", "2025-01-01T00:00:03Z"));
    store.upsert(stored("claude", "claude-code", "/a/proj", "2025-01-01T00:00:06Z"));
    store.upsert(stored("home", "codex", "~/x", "2025-01-01T00:00:01Z"));

    // The filter is trimmed and loses its last slash, then takes the folder itself and what lies
    // below it. /a/project begins with the same characters but is a sibling, so it stays out.
    auto page = store.list(std::string("codex"), std::string(" /a/proj/ "), 10, 0);
    EXPECT_EQ(ids(page.items), (std::vector<std::string>{"proj", "sub"}));
    // Without an agent filter the claude session in the same folder is counted too.
    EXPECT_EQ(store.list(std::nullopt, std::string("/a/proj"), 10, 0).total, 3);
    EXPECT_EQ(ids(store.list(std::string("codex"), std::string("~"), 10, 0).items),
              (std::vector<std::string>{"home"}));
    // An empty agent and a blank folder mean no filter, not a search for empty values.
    EXPECT_EQ(store.list(std::string(""), std::string("  "), 10, 0).total, 5);

    // Offset 1 skips claude and limit 2 takes proj and sub; 1 + 2 is less than 5, so there is
    // more.
    auto all = store.list(std::nullopt, std::nullopt, 2, 1);
    EXPECT_EQ(ids(all.items), (std::vector<std::string>{"proj", "sub"}));
    EXPECT_EQ(all.total, 5);
    EXPECT_TRUE(all.hasMore);
    // Limits below 1 are raised to 1 and negative offsets to 0, which gives the first row and not
    // an empty page.
    auto one = store.list(std::nullopt, std::nullopt, 0, -3);
    EXPECT_EQ(ids(one.items), (std::vector<std::string>{"claude"}));
    // An offset past the end gives an empty page that still tells the true total.
    auto past = store.list(std::nullopt, std::nullopt, 10, 99);
    EXPECT_TRUE(past.items.empty());
    EXPECT_EQ(past.total, 5);
    EXPECT_FALSE(past.hasMore);

    store.upsert(stored("relative", "codex", "rel/x", "2025-01-01T00:00:00Z"));
    // "///" comes down to the root. Of the six sessions it takes five, "~/x" among them, and
    // leaves out the relative "rel/x".
    EXPECT_EQ(store.list(std::nullopt, std::string("///"), 10, 0).total, 5); // every absolute folder
}

TEST_F(SessionStoreTest, SearchIgnoresCaseNewestFirst) {
    SessionStore store(base);
    PylonSession titled = stored("titled", "codex", "/p", "2025-01-01T00:00:01Z");
    titled.title = "Login page";
    store.upsert(titled);
    PylonSession chat = stored("chat", "claude-code", "/p", "2025-01-01T00:00:02Z");
    chat.title = "Other";
    chat.messages = {message(Role::user, "the LOGIN form breaks"), message(Role::assistant, "fixed")};
    store.upsert(chat);
    // The append gives this session the current time and so puts it ahead of "chat". Its text does
    // not contain the search word, so the hit rests on the title alone.
    store.appendMessage("titled", message(Role::assistant, std::string(200, 'z')), false);

    auto hits = store.search("  LOGIN ", std::nullopt, 10);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].session.id, "titled"); // appended to last, so newest
    // The match is in the title, so the snippet shows message text instead, cut from 200 to 120
    // characters.
    EXPECT_EQ(hits[0].snippet, std::string(120, 'z'));
    // The message that matched is shown, not the later "fixed".
    EXPECT_EQ(hits[1].snippet, "the LOGIN form breaks");
    EXPECT_EQ(store.search("login", std::string("claude-code"), 10).size(), 1u);
    // As in list, a limit of 0 is raised to 1, so one of the two hits comes back.
    EXPECT_EQ(store.search("login", std::nullopt, 0).size(), 1u);
    // A blank query finds nothing, where matching it as an empty text would return every session.
    EXPECT_TRUE(store.search("   ", std::nullopt, 10).empty());
    EXPECT_TRUE(store.search("absent", std::nullopt, 10).empty());

    PylonSession bare = stored("bare", "codex", "/p", "2025-01-01T00:00:09Z");
    bare.title = "Login again";
    store.upsert(bare);
    // With no message to show, the snippet falls back to the title.
    EXPECT_EQ(store.search("again", std::nullopt, 10)[0].snippet, "Login again");
}

// paginateMessages is static and works on a plain list, so no store or folder is needed here.
TEST(SessionStorePaging, PaginateMessages) {
    std::vector<PylonMessage> ten;
    for (int i = 1; i <= 10; ++i)
        ten.push_back(message(Role::user, std::to_string(i)));
    struct Case {
        // With "latest" the offset counts back from the newest message: limit 3 and offset 9 leave
        // just "1". Limits below 1 become 1 and negative offsets 0. With INT64_MAX as the limit,
        // offset plus limit would overflow, so the limit must be held to what is left before
        // adding.
        int64_t limit, offset;
        // Case does not matter for "latest"; other texts, the empty one and "newest" included,
        // fall back to "oldest".
        const char* order;
        // Rows come in the order they were written for both orders: the latest three are 8, 9, 10
        // and not 10, 9, 8.
        std::vector<std::string> rows;
        const char* applied;
    } cases[] = {
        {3, 0, "latest", {"8", "9", "10"}, "latest"},
        {3, 9, "latest", {"1"}, "latest"},
        {3, 10, "latest", {}, "latest"},
        {3, -5, "LATEST", {"8", "9", "10"}, "latest"},
        {0, 0, "latest", {"10"}, "latest"},
        {3, 8, "oldest", {"9", "10"}, "oldest"},
        {3, 0, "", {"1", "2", "3"}, "oldest"},
        {3, 42, "newest", {}, "oldest"},
        {INT64_MAX, 0, "latest", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, "latest"},
        {INT64_MAX, 9, "oldest", {"10"}, "oldest"},
    };
    for (const auto& c : cases) {
        auto page = SessionStore::paginateMessages(ten, c.limit, c.offset, c.order);
        std::vector<std::string> rows;
        for (const auto& m : page.rows)
            rows.push_back(m.content);
        EXPECT_EQ(rows, c.rows) << c.order << " " << c.limit << " " << c.offset;
        // The page names the order really used, so a caller can tell that "newest" was answered as
        // "oldest".
        EXPECT_EQ(page.appliedOrder, c.applied);
        EXPECT_EQ(page.total, 10);
    }
}

TEST_F(SessionStoreTest, LoadSkipsForeignAndBrokenFilesWithoutTouchingThem) {
    Path dir = base / "sessions";
    std::filesystem::create_directories(dir);
    Json good = stored("good", "codex", "/p", "2025-01-01T00:00:00Z");
    Json fractional = stored("frac", "codex", "/p", "2025-01-01T00:00:00Z");
    fractional["updatedAt"] = "2025-01-01T00:00:00.500Z";
    // The id inside is "inside" but the file is named outside.json, to see which of the two the
    // store goes by.
    Json renamed = stored("inside", "codex", "/p", "2025-01-01T00:00:00Z");
    Json upper = stored("upper", "codex", "/p", "2025-01-01T00:00:00Z");
    Json noRevision = stored("norev", "codex", "/p", "2025-01-01T00:00:00Z");
    // A session without its revision does not decode, so norev.json has to be passed over.
    noRevision.erase("revision");
    // Eight files, of which three should load. x.JSON and notes.txt hold valid sessions under the
    // wrong extension, where case counts; the others are cut short, lack a key or are no object at
    // all.
    std::map<std::string, std::string> files = {
        {"good.json", good.dump(2)},       {"frac.json", fractional.dump()},
        {"outside.json", renamed.dump()},  {"x.JSON", upper.dump()},
        {"notes.txt", good.dump()},        {"broken.json", "{\"id\": \"broken\", "},
        {"norev.json", noRevision.dump()}, {"array.json", "[1, 2]"},
    };
    for (const auto& [name, text] : files)
        writeText(dir / name, text);

    SessionStore store(base);
    auto all = store.list(std::nullopt, std::nullopt, 100, 0);
    // The three sessions share one date, so the order among them is not what is checked; sorting
    // leaves just the question of which were loaded.
    std::vector<std::string> got = ids(all.items);
    std::sort(got.begin(), got.end());
    // Cached under the id the file holds; a date with a fraction is read.
    EXPECT_EQ(got, (std::vector<std::string>{"frac", "good", "inside"}));

    // Nothing was repaired, rewritten or removed, even after changes to other sessions.
    store.appendMessage("good", message(Role::user, "x"), true);
    store.create("codex", "", "", "", "", false);
    for (const auto& [name, text] : files) {
        // The one file left out, because the append above was meant to change it.
        if (name == "good.json") continue;
        EXPECT_EQ(readText(dir / name), text) << name;
    }
}

namespace {

// A session file of `good` messages with a message of another shape after each of the first `bad`.
std::string fileWithBadMessages(const std::string& id, int good, int bad) {
    Json j = stored(id, "codex", "/p", "2025-01-01T00:00:00Z");
    for (int i = 0; i < good; ++i) {
        j["messages"].push_back(Json(message(Role::user, "kept words " + std::to_string(i))));
        // Good and bad messages alternate from the front: with 3 good and 2 bad the order is good,
        // bad, good, bad, good, so the bad ones sit at positions 1 and 3. `bad` must not exceed
        // `good`, or fewer are added than asked for.
        if (i < bad)
            j["messages"].push_back({{"id", "x"},
                                     {"role", "bogus"},
                                     {"content", "lost words"},
                                     {"createdAt", "2025-01-01T00:00:00Z"}});
    }
    return j.dump(2);
}

// Fails every copy (as a full disk does) and, unless `moves`, every move, so a file's bytes cannot be kept
// aside.
class NoBackupFileSystem : public FileSystemWrapper {
public:
    explicit NoBackupFileSystem(bool moves = false)
        : FileSystemWrapper(makePosixFileSystem()), moves_(moves) {}
    // The text copies what a full disk reports, and the test looks for it inside the store's own
    // error.
    Status copyFileExclusive(const Path&, const Path& t, mode_t) override {
        return Status::error(Status::Code::ioError, "write " + t.string() + ": No space left on device");
    }
    Status rename(const Path& f, const Path& t) override {
        // With moves allowed, a store that fell back to moving the original aside would succeed
        // here, and the test would then find the file gone or a backup in the folder.
        if (moves_) return FileSystemWrapper::rename(f, t);
        return Status::error(Status::Code::ioError, "rename " + f.string() + ": injected");
    }

private:
    bool moves_;
};

// The order is whatever the directory gives, so tests index the result just after checking that it
// holds one entry.
std::vector<Path> backupsIn(const Path& dir) {
    std::vector<Path> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().find(".bak.") != std::string::npos)
            found.push_back(entry.path());
    return found;
}

} // namespace

TEST_F(SessionStoreTest, AMessageThatDoesNotDecodeIsLeftOutSaidOnceAndKeptAsideBeforeTheFirstRewrite) {
    const Path dir = base / "sessions";
    std::filesystem::create_directories(dir);
    const std::string original = fileWithBadMessages("mixed", 3, 2);
    writeText(dir / "mixed.json", original);
    writeText(dir / "broken.json", "{\"id\": \"broken\", ");
    std::vector<std::string> notices;
    // Loading is put off so that the notice callback is in place before the first file is read; a
    // load in the constructor would come before anyone could listen.
    SessionStore store(base, nullptr, SessionStore::Loading::later);
    store.setOnLoadNotice([&](const std::string& line) { notices.push_back(line); });
    store.loadInBackground();

    // The good messages load, counted and found; the others are neither shown nor found.
    std::optional<PylonSession> s = store.get("mixed");
    ASSERT_TRUE(s);
    ASSERT_EQ(s->messages.size(), 3u);
    EXPECT_EQ(s->messages[2].content, "kept words 2");
    EXPECT_EQ(store.list(std::nullopt, std::nullopt, 10, 0).items.at(0).messageCount(), 3);
    EXPECT_EQ(store.search("kept words 1", std::nullopt, 10).size(), 1u);
    EXPECT_TRUE(store.search("lost words", std::nullopt, 10).empty());
    // One line a file, with its name and why.
    ASSERT_EQ(notices.size(), 2u);
    // Files are reported in name order, broken.json before mixed.json.
    EXPECT_NE(notices[0].find("broken.json 无法读取（not JSON）"), std::string::npos) << notices[0];
    EXPECT_NE(notices[1].find("mixed.json 中有 2 条消息无法读取"), std::string::npos) << notices[1];
    // Positions count all messages in the file's array, the good ones too, so the two bad ones are
    // 1 and 3.
    EXPECT_NE(notices[1].find("messages[1]: key \"role\": unknown role bogus"), std::string::npos)
        << notices[1];
    EXPECT_NE(notices[1].find("messages[3]"), std::string::npos) << notices[1];
    // Loading alone changes nothing on disk: the file keeps its bytes, and no backup is made until
    // something is about to be written over it.
    EXPECT_EQ(readText(dir / "mixed.json"), original);
    EXPECT_TRUE(backupsIn(dir).empty());

    // The first rewrite keeps the original bytes beside the file; the next one has nothing more to keep.
    ASSERT_TRUE(store.appendMessage("mixed", message(Role::assistant, "reply"), false));
    std::vector<Path> backups = backupsIn(dir);
    ASSERT_EQ(backups.size(), 1u);
    // rfind with position 0 can match at the very start and nowhere else, so this is a prefix
    // check.
    EXPECT_EQ(backups[0].filename().string().rfind("mixed.json.bak.", 0), 0u);
    EXPECT_EQ(readText(backups[0]), original);
    // The three good messages and the reply; the two that did not decode now live on in the backup
    // alone.
    EXPECT_EQ(decodePylonSession(Json::parse(readText(dir / "mixed.json"))).messages.size(), 4u);
    ASSERT_TRUE(store.appendMessage("mixed", message(Role::assistant, "again"), false));
    EXPECT_EQ(backupsIn(dir).size(), 1u);
    EXPECT_EQ(readText(dir / "broken.json"), "{\"id\": \"broken\", ");

    // Rewritten whole, the file says nothing at the next load.
    std::filesystem::remove(dir / "broken.json");
    notices.clear();
    SessionStore again(base, nullptr, SessionStore::Loading::later);
    again.setOnLoadNotice([&](const std::string& line) { notices.push_back(line); });
    again.loadInBackground();
    // Three good messages and the two replies, read back from the rewritten file.
    EXPECT_EQ(again.get("mixed")->messages.size(), 5u);
    EXPECT_TRUE(notices.empty());
}

// Whether a move would work or not: a file whose bytes can be read but not copied (a full disk) is never
// moved aside in place of the copy, which would leave its place empty for a write that fails too.
TEST_F(SessionStoreTest, AFileWithMessagesLeftOutIsNotWrittenOverWhileItsBytesCannotBeKept) {
    const Path dir = base / "sessions";
    for (bool moves : {false, true}) {
        std::filesystem::create_directories(dir);
        const std::string original = fileWithBadMessages("mixed", 2, 1);
        writeText(dir / "mixed.json", original);
        auto fs = std::make_shared<NoBackupFileSystem>(moves);
        // Declared outside the store's block, because the destructor writes what is still unsaved
        // and may report through the callback while it does.
        std::vector<Status> failures;
        {
            SessionStore store(base, fs);
            store.setOnWriteError([&](const Status& failure) { failures.push_back(failure); });
            // The change counts as made although its file could not be written; the failure shows
            // in fileStatus and in the callback.
            ASSERT_TRUE(store.appendMessage("mixed", message(Role::assistant, "reply"), false));
            EXPECT_EQ(store.get("mixed")->messages.size(), 3u); // memory holds the change
            EXPECT_FALSE(store.fileStatus("mixed").ok());
            EXPECT_EQ(readText(dir / "mixed.json"), original) << moves;
        }
        EXPECT_EQ(readText(dir / "mixed.json"), original) << moves; // not even by the destructor's flush
        EXPECT_TRUE(backupsIn(dir).empty()) << moves;
        ASSERT_FALSE(failures.empty());
        // The message gives both halves: that the original could not be kept aside, and the reason
        // the copy failed.
        EXPECT_NE(failures[0].message().find("could not be saved aside first"), std::string::npos);
        EXPECT_NE(failures[0].message().find("No space left on device"), std::string::npos);
        // Clears the folder so that the second pass starts without the first one's files.
        std::filesystem::remove_all(dir);
    }
}

namespace {

// Puts another program's version of a session in place the moment the store's write of it lands, before
// the store could look at the path.
class ReplacedAfterWrite : public FileSystemWrapper {
public:
    ReplacedAfterWrite() : FileSystemWrapper(makePosixFileSystem()) {}
    Result<FileStamp> writeStreamStamped(const Path& p, const std::function<Status(const ByteSink&)>& produce,
                                         mode_t m) override {
        // The stamp is taken with our own write, before the swap, so it describes our file and not
        // the one that replaces it. The difference is what lets the store notice.
        Result<FileStamp> written = target_->writeStreamStamped(p, produce, m);
        // The exchange empties the hook before running it, so the swap happens once and later
        // writes go through undisturbed. A failed write does not trigger it.
        if (written && replace) std::exchange(replace, nullptr)(p);
        return written;
    }
    std::function<void(const Path&)> replace;
};

} // namespace

TEST_F(SessionStoreTest, AFileReplacedTheMomentItsWriteLandsIsReadBeforeTheNextChange) {
    auto fs = std::make_shared<ReplacedAfterWrite>();
    SessionStore store(base, fs);
    const std::string id = store.create("codex", "", "", "", "", false).id;
    // Set after create, so it fires on the write of the first append.
    fs->replace = [](const Path& file) {
        Json j = Json::parse(readText(file));
        // Just the messages change. The revision stays the one we wrote, so it cannot tell the two
        // versions apart.
        j["messages"].push_back(Json(message(Role::user, "theirs")));
        writeText(file.string() + ".theirs", j.dump());
        // Written beside and renamed over, so the path now leads to another inode, as after a
        // whole write by another program.
        std::filesystem::rename(file.string() + ".theirs", file);
    };
    ASSERT_TRUE(store.appendMessage(id, message(Role::user, "ours 1"), false));
    // A read serves what the file holds, and the next change writes over none of it.
    EXPECT_EQ(store.get(id)->messages.size(), 2u);
    ASSERT_TRUE(store.appendMessage(id, message(Role::user, "ours 2"), false));
    std::vector<std::string> contents;
    for (const PylonMessage& m : decodePylonSession(Json::parse(readText(sessionFile(id)))).messages)
        contents.push_back(m.content);
    // "theirs" between the two appends proves that the second one was built on the replaced file.
    EXPECT_EQ(contents, (std::vector<std::string>{"ours 1", "theirs", "ours 2"}));
}

// A rewrite in place that keeps the size, the modification time and the inode still shows (its status
// change time moves), so the store's next change reads it instead of writing its kept copy over it.
TEST_F(SessionStoreTest, ARewriteInPlaceKeepingSizeTimeAndInodeIsSeen) {
    SessionStore store(base);
    const std::string id = store.create("codex", "", "", "", "", false).id;
    ASSERT_TRUE(store.appendMessage(id, message(Role::user, "note aaaa"), false));
    const Path file = sessionFile(id);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    std::string text = readText(file);
    // Nine bytes for nine bytes, so the file keeps its size.
    text.replace(text.find("note aaaa"), 9, "note bbbb");
    // Past the clock's tick, on kernels whose status change time is that coarse.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        // "r+" writes over the existing bytes without truncating or replacing the file, which
        // keeps the inode.
        std::FILE* f = std::fopen(file.c_str(), "r+");
        ASSERT_TRUE(f);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    // Puts the old access and modification times back. The status change time cannot be set this
    // way and moves with the call, so it is the one trace left.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // These three confirm the disguise worked; if one failed, the store could have noticed the
    // rewrite by an easier sign and the test would prove nothing.
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    ASSERT_TRUE(store.appendMessage(id, message(Role::assistant, "reply"), false));
    const PylonSession s = decodePylonSession(Json::parse(readText(file)));
    ASSERT_EQ(s.messages.size(), 2u);
    // The old text here would mean that the store had written its kept copy over the rewrite.
    EXPECT_EQ(s.messages[0].content, "note bbbb");
}

TEST_F(SessionStoreTest, AFileWithMessagesLeftOutIsReadAgainRatherThanListedFromTheSummaryCache) {
    const Path dir = base / "sessions";
    std::filesystem::create_directories(dir);
    for (int i = 0; i < 300; ++i) // enough files to keep a summary cache
        writeText(sessionFile("s" + std::to_string(i)),
                  Json(stored("s" + std::to_string(i), "codex", "/p", "2025-01-01T00:00:00Z")).dump());
    const std::string original = fileWithBadMessages("mixed", 2, 1);
    writeText(dir / "mixed.json", original);
    { SessionStore first(base); }
    // Makes sure the first store really left a cache behind; without it the second load would read
    // all files anyway and the rest would show nothing.
    ASSERT_TRUE(std::filesystem::exists(dir / std::string(SessionSummaryCache::kFileName)));

    std::vector<std::string> notices;
    SessionStore store(base, nullptr, SessionStore::Loading::later);
    store.setOnLoadNotice([&](const std::string& line) { notices.push_back(line); });
    store.loadInBackground();
    ASSERT_TRUE(store.appendMessage("mixed", message(Role::assistant, "reply"), false));
    // The original is kept aside even on a load that had a cache to go by, which needs the store
    // to know again that messages were left out.
    ASSERT_EQ(backupsIn(dir).size(), 1u);
    EXPECT_EQ(readText(backupsIn(dir)[0]), original);
    // One notice among 301 files: the damaged one is reported again, and the others have nothing
    // to say.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("mixed.json"), std::string::npos);
}

TEST_F(SessionStoreTest, UnsafeIdsNeverBecomePaths) {
    SessionStore store(base);
    // Parent folders, both kinds of path separator and a lone space. Such sessions work in memory
    // like others, so append, rename and remove must all succeed, but no file name is made from
    // them.
    for (std::string id : std::vector<std::string>{"../escape", "..", "a/b", "a\\b", " "}) {
        store.upsert(stored(id, "codex", "/p", "2025-01-01T00:00:00Z"));
        EXPECT_TRUE(store.appendMessage(id, message(Role::user, "x"), true)) << id;
        EXPECT_TRUE(store.rename(id, "t", std::nullopt, std::nullopt)) << id;
        EXPECT_TRUE(store.remove(id, std::nullopt, std::nullopt)) << id;
    }
    PylonSession kept = stored("../escape", "codex", "/p", "2025-01-01T00:00:00Z");
    store.upsert(kept);
    EXPECT_EQ(store.get("../escape"), kept);
    EXPECT_TRUE(std::filesystem::is_empty(base / "sessions"));
    // Where "../escape" would have landed if it had simply been joined to the sessions folder.
    EXPECT_FALSE(std::filesystem::exists(base / "escape.json"));

    // An unsafe id read from a file stays in memory and is never written back.
    writeText(base / "sessions" / "evil.json",
              Json(stored("../../evil", "codex", "/p", "2025-01-01T00:00:00Z")).dump());
    SessionStore reopened(base);
    EXPECT_TRUE(reopened.appendMessage("../../evil", message(Role::user, "x"), false));
    // From data/sessions, two steps up lead to the home folder, so that is where a file named
    // after this id would appear.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "evil.json"));
    // Still one entry: evil.json as the test wrote it, with nothing added by the append.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(base / "sessions"), {}), 1);
}

TEST_F(SessionStoreTest, FailedSaveKeepsMemoryAuthoritative) {
    auto fs = std::make_shared<FlakyFileSystem>();
    SessionStore store(base, fs);
    // Set before create, so the session has never had a file when it is appended to.
    fs->failWrites = true;
    PylonSession s = store.create("codex", "/p", "", "", "", false);
    auto appended = store.appendMessage(s.id, message(Role::user, "kept in memory"), true);
    ASSERT_TRUE(appended);
    EXPECT_EQ(appended->title, "kept in memory");
    EXPECT_EQ(store.get(s.id)->messages.size(), 1u);
    // Both changes live in memory alone at this point.
    EXPECT_FALSE(std::filesystem::exists(sessionFile(s.id)));

    fs->failWrites = false;
    // One write that succeeds carries the whole session, so it makes up for the two that failed:
    // both messages, and revision 3 for create and two appends.
    store.appendMessage(s.id, message(Role::assistant, "reply"), false);
    SessionStore reopened(base);
    ASSERT_TRUE(reopened.get(s.id));
    EXPECT_EQ(reopened.get(s.id)->messages.size(), 2u);
    EXPECT_EQ(reopened.get(s.id)->revision, 3);
}

TEST_F(SessionStoreTest, FailedWritesAreReportedAndCaughtUpByTheNextChangeOrTheDestructor) {
    auto fs = std::make_shared<FlakyFileSystem>();
    // Outlives the store, whose destructor may still write and report.
    std::vector<std::string> reported;
    std::optional<PylonSession> first, second;
    {
        SessionStore store(base, fs);
        store.setOnWriteError([&](const Status& failure) { reported.push_back(failure.message()); });
        fs->failWrites = true;
        first = store.create("codex", "", "", "", "", false);
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_NE(reported[0].find(sessionFile(first->id).string()), std::string::npos) << reported[0];
        EXPECT_EQ(store.fileStatus(first->id).message(), reported[0]);
        // A flush tries the failed file again, fails again and reports it again, which makes this
        // the second report.
        EXPECT_FALSE(store.flush().ok());

        // One change that succeeds writes the other file that was left behind too.
        fs->failWrites = false;
        second = store.create("codex", "", "", "", "", false);
        EXPECT_TRUE(store.fileStatus(first->id).ok());
        EXPECT_TRUE(std::filesystem::exists(sessionFile(first->id)));

        fs->failWrites = true;
        store.rename(second->id, "renamed", std::nullopt, std::nullopt);
        EXPECT_FALSE(store.fileStatus(second->id).ok());
        // Writes work again just before the block ends, so the rename can reach its file through
        // the destructor alone.
        fs->failWrites = false;
    }
    SessionStore reopened(base);
    EXPECT_EQ(reopened.get(second->id)->title, "renamed");
    EXPECT_EQ(reported.size(), 3u); // create, the failed flush, rename
}

// A change saved at the next flush is read at once, in the store and by the list, and reaches the file
// with the flush (or with the destructor); a failure then is reported like any failed write.
TEST_F(SessionStoreTest, AChangeSavedAtFlushIsSeenAtOnceAndWrittenByTheFlushOrTheDestructor) {
    auto fs = std::make_shared<FlakyFileSystem>();
    std::vector<std::string> reported;
    std::string id;
    {
        SessionStore store(base, fs);
        store.setOnWriteError([&](const Status& failure) { reported.push_back(failure.message()); });
        id = store.create("codex", "/p", "", "", "", false).id;
        // Taken after create, which writes at once; the append that follows must not move it.
        const int writes = fs->writes;
        auto appended = store.appendMessage(id, message(Role::assistant, "the answer"), true,
                                            SessionStore::Save::atFlush);
        ASSERT_TRUE(appended);
        EXPECT_EQ(fs->writes, writes);
        // The answer is not in the file yet, while get and list below already show it.
        EXPECT_EQ(readText(sessionFile(id)).find("the answer"), std::string::npos);
        EXPECT_EQ(store.get(id)->messages.back().content, "the answer");
        EXPECT_EQ(store.list(std::nullopt, std::nullopt, 10, 0).items.at(0).messageCount(), 1);
        // A change that waits for the flush is no failure, so the status stays good.
        EXPECT_TRUE(store.fileStatus(id).ok());
        EXPECT_TRUE(store.flush().ok());
        EXPECT_NE(readText(sessionFile(id)).find("the answer"), std::string::npos);

        store.appendMessage(id, message(Role::assistant, "left for the end"), true,
                            SessionStore::Save::atFlush);
        fs->failWrites = true;
        // The failed flush reports once and keeps the change in memory for another try.
        EXPECT_FALSE(store.flush().ok());
        EXPECT_FALSE(store.fileStatus(id).ok());
        EXPECT_EQ(store.get(id)->messages.size(), 2u);
        // Lets the destructor's write succeed, which is why one report is all that is expected
        // after the block.
        fs->failWrites = false;
    }
    EXPECT_EQ(reported.size(), 1u);
    SessionStore reopened(base);
    ASSERT_TRUE(reopened.get(id));
    EXPECT_EQ(reopened.get(id)->messages.back().content, "left for the end");
}

TEST_F(SessionStoreTest, AFailedRemovalIsRetriedSoTheSessionStaysDeleted) {
    // Fails removals until told otherwise, to see what becomes of a file that should be gone.
    class NoRemoval : public FileSystemWrapper {
    public:
        NoRemoval() : FileSystemWrapper(makePosixFileSystem()) {}
        Status removeFile(const Path& p) override {
            if (fail) return Status::error(Status::Code::ioError, "remove " + p.string() + ": injected");
            return FileSystemWrapper::removeFile(p);
        }
        std::atomic<bool> fail{true};
    };
    auto fs = std::make_shared<NoRemoval>();
    SessionStore store(base, fs);
    PylonSession s = store.create("codex", "", "", "", "", false);
    // The caller sees the session as removed although its file is still there; the failure is left
    // to fileStatus.
    ASSERT_TRUE(store.remove(s.id, std::nullopt, std::nullopt));
    EXPECT_FALSE(store.fileStatus(s.id).ok());
    fs->fail = false;
    // The flush tries the removal again. Without that, the file left behind would bring the
    // session back at the next load.
    EXPECT_TRUE(store.flush().ok());
    EXPECT_FALSE(std::filesystem::exists(sessionFile(s.id)));
}

TEST_F(SessionStoreTest, LoadRemovesTemporariesOfInterruptedWrites) {
    const Path folder = base / "sessions";
    std::filesystem::create_directories(folder);
    // The names the store clears away: a leading dot, a file name ending in .json, then ".tmp-"
    // and eight lowercase hex digits.
    const std::vector<std::string> litter = {".a.json.tmp-0123abcd", ".config.json.tmp-ffffffff"};
    // Each misses the pattern by one thing: seven digits, capital letters, no leading dot, no
    // .json name, or no likeness at all.
    std::vector<std::string> kept = {".a.json.tmp-0123abc", ".a.json.tmp-0123ABCD", "a.json.tmp-0123abcd",
                                     ".tmp-01234567", "notes.txt"};
    // Old enough to count as abandoned. The age limit lies somewhere between a fresh file and
    // these two minutes.
    const auto longAgo = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2);
    for (const auto& name : litter) {
        writeText(folder / name, "{\"partial");
        std::filesystem::last_write_time(folder / name, longAgo);
    }
    for (const auto& name : kept) {
        writeText(folder / name, "keep");
        // These are aged as well, so it must be the name that saves them and not their date.
        std::filesystem::last_write_time(folder / name, longAgo);
    }
    // Another process's write in flight: a temporary seconds old stays.
    const std::vector<std::string> inFlight = {".b.json.tmp-89abcdef"};
    writeText(folder / inFlight[0], "{\"partial");
    kept.insert(kept.end(), inFlight.begin(), inFlight.end());
    SessionStore store(base);
    for (const auto& name : litter)
        EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
    for (const auto& name : kept)
        EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
}

TEST_F(SessionStoreTest, RecreatesARemovedFolder) {
    SessionStore store(base);
    // Takes away the folder after the store has opened, so the write itself has to create it
    // again.
    std::filesystem::remove_all(base / "sessions");
    PylonSession s = store.create("codex", "", "", "", "", false);
    EXPECT_TRUE(std::filesystem::exists(sessionFile(s.id)));
}

// Text is trimmed first, and blank text means the home folder. A tilde stands for home just when
// it is the whole text or is followed by a slash at the start, so "~bob/x" and a tilde further in
// stay as they are.
TEST(SessionStoreTilde, ExpandTilde) {
    TempHome home;
    const std::string h = home.path().string();
    struct Case {
        std::string in, out;
    } cases[] = {
        {"~", h}, {"", h}, {"  ", h}, {" ~/a ", h + "/a"}, {"~bob/x", "~bob/x"}, {"/abs/~/x", "/abs/~/x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SessionStore::expandTilde(c.in), c.out) << c.in;
}

TEST_F(SessionStoreTest, ConcurrentAppendsAreAllKept) {
    SessionStore store(base);
    std::string id = store.create("codex", "", "", "", "", false).id;
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop goes on changing it while the threads run; the
        // rest can be shared by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                store.appendMessage(id, message(Role::user, std::to_string(t)), true);
                // Listing between appends sets reads against writes from the other threads, which
                // is where a missing lock would show.
                store.list(std::nullopt, std::string("/"), 5, 0);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(store.get(id)->messages.size(), size_t(kThreads * kEach));
    // 4 * 25 = 100 appends on top of the 1 from create gives 101, so no two appends shared a
    // revision.
    EXPECT_EQ(store.snapshot(id)->revision, 1 + kThreads * kEach);
    EXPECT_EQ(SessionStore(base).get(id)->messages.size(), size_t(kThreads * kEach));
}

// Files changed behind the store's back (another gateway process, a restore from backup): the index follows
// them before the next operation, whichever way they were written.
TEST_F(SessionStoreTest, IndexFollowsFilesChangedByOthers) {
    const Path dir = base / "sessions";
    SessionStore store(base);
    const PylonSession kept = store.create("codex", "/p", "", "", "kept", false);
    PylonSession a = stored("aaaa", "codex", "/p", "2025-01-01T00:00:01Z");
    a.title = "first";
    a.messages = {message(Role::user, "alpha words")};
    writeText(dir / "aaaa.json", Json(a).dump()); // written in place
    // Sorted by id, so the checks ask which sessions are listed and not in what order.
    auto listed = [&] {
        std::vector<std::string> got = ids(store.list(std::nullopt, std::nullopt, 100, 0).items);
        std::sort(got.begin(), got.end());
        return got;
    };
    // The created id is random and can sort before or after "aaaa", so the expected order is
    // worked out at run time.
    const std::vector<std::string> both = kept.id < "aaaa" ? std::vector<std::string>{kept.id, "aaaa"}
                                                           : std::vector<std::string>{"aaaa", kept.id};
    EXPECT_EQ(listed(), both);
    ASSERT_EQ(store.search("ALPHA", std::nullopt, 10).size(), 1u);

    // Rewritten with the same size by a write-then-rename: a new inode, the same length.
    a.messages = {message(Role::user, "omega words")};
    const Path temporary = dir / ".aaaa.json.tmp-0000abcd";
    writeText(temporary, Json(a).dump());
    std::filesystem::rename(temporary, dir / "aaaa.json");
    // The old text must be gone from the index as well as the new one added, or a search would
    // return a session that no longer contains it.
    EXPECT_TRUE(store.search("alpha", std::nullopt, 10).empty());
    ASSERT_EQ(store.search("omega", std::nullopt, 10).size(), 1u);
    EXPECT_EQ(store.get("aaaa")->messages.at(0).content, "omega words");
    // The second row, newest first, is "aaaa": the other session was created just now, and this
    // one is dated in the past.
    EXPECT_EQ(store.list(std::nullopt, std::string("/p"), 1, 1).items.at(0).messageCount(), 1);

    // Renamed: still one session, read from its new name; appending writes its own file again.
    std::filesystem::rename(dir / "aaaa.json", dir / "moved.json");
    EXPECT_EQ(listed(), both);
    EXPECT_EQ(store.get("aaaa")->title, "first");
    ASSERT_TRUE(store.appendMessage("aaaa", message(Role::assistant, "reply"), false));
    // The append goes to the file named after the id and not to moved.json, so for a moment two
    // files hold the same session until the test removes the older one.
    EXPECT_EQ(decodePylonSession(Json::parse(readText(dir / "aaaa.json"))).messages.size(), 2u);
    std::filesystem::remove(dir / "moved.json");
    EXPECT_EQ(store.get("aaaa")->messages.size(), 2u);

    // Damaged: skipped, left as it is, and indexed again once it decodes.
    const std::string damage = "{\"id\": \"aaaa\", ";
    writeText(dir / "aaaa.json", damage);
    EXPECT_EQ(listed(), (std::vector<std::string>{kept.id}));
    EXPECT_FALSE(store.get("aaaa"));
    // Refused, unlike a change whose write fails: the store no longer has a readable version to
    // build on, and writing would destroy what is left in the damaged file.
    EXPECT_FALSE(store.appendMessage("aaaa", message(Role::user, "lost?"), false));
    EXPECT_EQ(readText(dir / "aaaa.json"), damage);
    writeText(dir / "aaaa.json", Json(a).dump());
    EXPECT_EQ(listed(), both);

    // Deleted: gone from the list, the search and get.
    std::filesystem::remove(dir / "aaaa.json");
    std::filesystem::remove(sessionFile(kept.id));
    EXPECT_TRUE(listed().empty());
    EXPECT_TRUE(store.search("omega", std::nullopt, 10).empty());
    EXPECT_FALSE(store.get(kept.id));
    // A session whose file was deleted by others counts as removed, so a rename must not write it
    // back.
    EXPECT_FALSE(store.rename(kept.id, "x", std::nullopt, std::nullopt));
}

TEST_F(SessionStoreTest, SummariesCarryCountsWithoutMessages) {
    SessionStore store(base);
    PylonSession s = store.create("codex", "/p", "", "", "", false);
    for (const char* text : {"one", "two", "three"})
        store.appendMessage(s.id, message(Role::user, text), true);
    SessionStore reopened(base);
    // One store built its summary through changes, the other from the file; the same checks on
    // both hold the two ways to one result.
    for (SessionStore* view : {&store, &reopened}) {
        const PylonSession summary = view->list(std::nullopt, std::nullopt, 10, 0).items.at(0);
        // List rows leave the messages out and carry their number instead, so messageCount must be
        // used here, not messages.size().
        EXPECT_TRUE(summary.messages.empty());
        EXPECT_EQ(summary.messageCount(), 3);
        EXPECT_EQ(summary.title, "one");
        const PylonSession whole = *view->get(s.id);
        EXPECT_EQ(whole.messages.size(), 3u);
        // Ties the row from list to the one computed from the whole session, field by field
        // through equality.
        EXPECT_EQ(summaryOf(whole), summary);
        EXPECT_EQ(view->search("thre", std::nullopt, 5).at(0).snippet, "three");
    }
    // A match only across two messages is no hit.
    EXPECT_TRUE(store.search("one\ntwo", std::nullopt, 5).empty());
}

TEST_F(SessionStoreTest, ManyFilesLoadInParallelInNameOrder) {
    const Path dir = base / "sessions";
    std::filesystem::create_directories(dir);
    constexpr int kFiles = 1200;
    for (int i = 0; i < kFiles; ++i) {
        PylonSession s = stored("s" + std::to_string(i), "codex", "/p", "2025-01-01T00:00:00Z");
        s.messages = {message(Role::user, "text " + std::to_string(i))};
        writeText(dir / (s.id + ".json"), Json(s).dump());
    }
    // Two files hold one id: the later name wins.
    PylonSession twin = stored("s7", "codex", "/p", "2025-01-01T00:00:00Z");
    // zz-copy.json sorts after s7.json, so its title is the one expected, whatever order the files
    // finish loading in.
    twin.title = "later";
    writeText(dir / "zz-copy.json", Json(twin).dump());
    SessionStore store(base);
    // 1201 files but 1200 sessions, since the twin shares the id s7 and replaces it instead of
    // adding a row.
    EXPECT_EQ(store.list(std::nullopt, std::nullopt, 1, 0).total, kFiles);
    EXPECT_EQ(store.get("s7")->title, "later");
    EXPECT_EQ(store.search("text 1199", std::nullopt, 5).size(), 1u);
}

TEST_F(SessionStoreTest, ALongSessionReadFromItsFileIsFoundByTextAnywhereInIt) {
    // Long enough that the load gathers its grams each once rather than all of them.
    const Path dir = base / "sessions";
    std::filesystem::create_directories(dir);
    std::string text;
    // Numbered lines up to 300 KiB, so that a search for one line number has to reach a certain
    // depth of the text.
    for (int line = 0; text.size() < 300 * 1024; ++line)
        text += "Line " + std::to_string(line) + ": parse the Config at offset " + std::to_string(line * 7) +
                "\n";
    text += "Closing WORDS";
    PylonSession s = stored("long", "codex", "/p", "2025-01-01T00:00:00Z");
    s.messages = {message(Role::assistant, text)};
    writeText(dir / "long.json", Json(s).dump());
    // A second session without messages, which none of the searches may return.
    writeText(dir / "short.json", Json(stored("short", "codex", "/p", "2025-01-01T00:00:00Z")).dump());
    SessionStore store(base);
    // The start, the middle and the very end of the text, in another case than it was written, and
    // last a word of just two letters.
    for (const char* found : {"line 0: parse", "line 4000: parse the config", "closing words", "ds"}) {
        std::vector<SessionStore::SearchHit> hits = store.search(found, std::nullopt, 10);
        ASSERT_EQ(hits.size(), 1u) << found;
        EXPECT_EQ(hits[0].session.id, "long");
    }
    // Near misses: the first two share all but their last character with text that is there, so
    // shared pieces are not enough and the full text must be compared. The last is a pair of
    // letters that does not occur.
    for (const char* missed : {"closing word.", "line 4000: parse the configs", "qz"})
        EXPECT_TRUE(store.search(missed, std::nullopt, 10).empty()) << missed;
}

TEST_F(SessionStoreTest, SearchFindsTextAtEveryPositionOfALongMessage) {
    SessionStore store(base);
    // Needles of one to twenty bytes, each placed at every offset of a text longer than several blocks
    // the scan reads at once; near misses (first and last bytes right, middle wrong) around it.
    const std::string needle = "qrstuvwxyzabcdefghij";
    for (size_t length : {1u, 2u, 3u, 17u, 20u}) {
        const std::string word = needle.substr(0, length);
        std::string miss = word;
        // For one and two bytes there is no middle to spoil, so `miss` equals the word and the
        // session holds it twice; that must still be one hit.
        if (length > 2) miss[1] = '#';
        // Shifts the word byte by byte. For length 3 and offset 2 the text is "..q#s.qrs...", so
        // the word itself begins at offset + length + 1, here 6.
        for (size_t offset = 0; offset < 40; ++offset) {
            PylonSession s = stored("s-" + std::to_string(length) + "-" + std::to_string(offset), "codex",
                                    "/p", "2025-01-01T00:00:01Z");
            s.messages = {
                message(Role::user, std::string(offset, '.') + miss + "." + word + std::string(3, '.'))};
            store.upsert(s);
            std::vector<SessionStore::SearchHit> hits = store.search(word, std::nullopt, 100);
            ASSERT_EQ(hits.size(), 1u) << word << " at " << offset;
            EXPECT_EQ(hits[0].session.id, s.id);
            // Removed before the next round, so each search has a single candidate and an old
            // session cannot stand in for a missed one.
            ASSERT_TRUE(store.remove(s.id, std::nullopt, std::nullopt));
        }
    }
    // A session without messages or title must not match, and none from the rounds above may have
    // stayed in the index.
    store.upsert(stored("none", "codex", "/p", "2025-01-01T00:00:01Z"));
    EXPECT_TRUE(store.search(needle, std::nullopt, 10).empty());
}
