#include "core/storage/SessionDigest.hpp"
#include "core/storage/SessionStore.hpp"
#include "core/storage/SessionSummaryCache.hpp"
#include "platform/Random.hpp"
#include "support/TempHome.hpp"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace zerva;
using zerva::testing::readText;
using zerva::testing::TempHome;
using zerva::testing::writeText;

namespace summary_cache_test {

using Record = SessionSummaryCache::Record;

PylonSession stored(const std::string& id, const std::string& title, std::vector<std::string> contents,
                    int ageSeconds) {
    PylonSession s;
    s.id = id;
    s.agentID = "codex";
    s.cwd = "/home/u/p";
    s.title = title;
    s.createdAt = s.updatedAt = Dates::wholeSeconds(Dates::now()) - std::chrono::seconds(ageSeconds);
    for (std::string& content : contents) {
        PylonMessage m;
        m.id = Uuid::makeLower();
        m.role = s.messages.empty() ? PylonMessage::Role::user : PylonMessage::Role::assistant;
        m.content = std::move(content);
        m.createdAt = s.createdAt;
        s.messages.push_back(std::move(m));
    }
    return s;
}

std::vector<Record> sampleRecords() {
    PylonSession full = summaryOf(stored("a1", "修复登录页面 · Login", {"第一条 [Zerva-Space]", "reply"}, 5));
    EXPECT_TRUE(full.summaryFirstUserMarksRoom);
    full.model = "sonnet";
    full.provider = "anthropic";
    full.externalSessionID = "ext-9";
    full.revision = 7;
    full.generation = 2;
    full.updatedAt += std::chrono::microseconds(123456);
    PylonSession bare = summaryOf(stored("b2", "", {}, 9));
    return {{"a1.json", {1234, 1700000000123456789, 42}, std::make_shared<const PylonSession>(full)},
            {"b2.json", {0, -1, 0}, std::make_shared<const PylonSession>(bare)}};
}

TEST(SessionSummaryCache, RecordsComeBackAsWritten) {
    const std::vector<Record> records = sampleRecords();
    const auto decoded = SessionSummaryCache::decode(SessionSummaryCache::encode(records));
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ((*decoded)[i].fileName, records[i].fileName);
        EXPECT_EQ((*decoded)[i].stamp, records[i].stamp);
        EXPECT_EQ(*(*decoded)[i].summary, *records[i].summary);
    }
    EXPECT_EQ(SessionSummaryCache::decode(SessionSummaryCache::encode({}))->size(), 0u);
}

TEST(SessionSummaryCache, RecordsAreLocatedByNameAndStampAndDecodedWhereTheyBegin) {
    const std::vector<Record> records = sampleRecords();
    const std::string bytes = SessionSummaryCache::encode(records);
    const auto located = SessionSummaryCache::locate(bytes);
    ASSERT_TRUE(located);
    ASSERT_EQ(located->size(), records.size());
    // Decoded out of order, as the loading threads do.
    for (size_t k = records.size(); k-- > 0;) {
        EXPECT_EQ((*located)[k].fileName, records[k].fileName);
        EXPECT_EQ((*located)[k].stamp, records[k].stamp);
        const Record record = SessionSummaryCache::decodeAt(bytes, (*located)[k].at);
        EXPECT_EQ(record.fileName, records[k].fileName);
        EXPECT_EQ(*record.summary, *records[k].summary);
    }
    EXPECT_FALSE(SessionSummaryCache::locate(bytes.substr(0, bytes.size() - 1)));
}

// Cut anywhere, or any one byte changed: not a cache.
TEST(SessionSummaryCache, DamageOfAnyByteIsDetected) {
    const std::string bytes = SessionSummaryCache::encode(sampleRecords());
    for (size_t length = 0; length < bytes.size(); ++length)
        EXPECT_FALSE(SessionSummaryCache::decode(bytes.substr(0, length))) << "cut at " << length;
    for (size_t at = 0; at < bytes.size(); ++at) {
        std::string changed = bytes;
        changed[at] = static_cast<char>(changed[at] ^ 0x20);
        EXPECT_FALSE(SessionSummaryCache::decode(changed)) << "byte " << at;
    }
    EXPECT_FALSE(SessionSummaryCache::decode(bytes + "x"));
}

struct Folder {
    TempHome home;
    Path base = home.path() / "data";
    Path dir = base / "sessions";
    Path cache = dir / std::string(SessionSummaryCache::kFileName);
    Folder() { std::filesystem::create_directories(dir); }
    void write(const PylonSession& s) { writeText(dir / (s.id + ".json"), dumpPretty(Json(s))); }
};

// id -> title of every listed session, and the ids a search finds.
std::map<std::string, std::string> listing(const SessionStore& store) {
    std::map<std::string, std::string> titles;
    for (const PylonSession& s : store.list(std::nullopt, std::nullopt, 1000, 0).items)
        titles[s.id] = s.title;
    return titles;
}

std::set<std::string> hits(const SessionStore& store, const std::string& query) {
    std::set<std::string> ids;
    for (const SessionStore::SearchHit& hit : store.search(query, std::nullopt, 1000))
        ids.insert(hit.session.id);
    return ids;
}

// A store writes the cache after its load; the next one lists from it exactly what the files hold, and its
// search, whose grams come after the list, finds what the messages say.
TEST(SessionStoreSummaryCache, RestartListsAndSearchesWhatTheFilesHold) {
    Folder f;
    for (int i = 0; i < 300; ++i)
        f.write(stored("s" + std::to_string(i), "Topic " + std::to_string(i),
                       {"ask " + std::to_string(i), "答复"}, 10 + i));
    std::map<std::string, std::string> before;
    std::vector<std::string> order;
    {
        SessionStore store(f.base);
        PylonMessage m;
        m.id = Uuid::makeLower();
        m.content = "a platypus";
        m.createdAt = Dates::now();
        ASSERT_TRUE(store.appendMessage("s7", m, false));
        ASSERT_TRUE(store.remove("s8", std::nullopt, std::nullopt));
        before = listing(store);
        for (const PylonSession& s : store.list(std::nullopt, std::nullopt, 1000, 0).items)
            order.push_back(s.id);
    }
    const auto written = SessionSummaryCache::decode(readText(f.cache));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->size(), 300u); // written by the first load, before the two changes
    for (int round = 0; round < 2; ++round) {
        // The first reopening finds two records behind their files (and rewrites the cache), the second none.
        {
            SessionStore store(f.base, nullptr, SessionStore::Loading::later);
            store.loadInBackground();
            EXPECT_EQ(listing(store), before) << round;
            std::vector<std::string> now;
            for (const PylonSession& s : store.list(std::nullopt, std::nullopt, 1000, 0).items)
                now.push_back(s.id);
            EXPECT_EQ(now, order) << round;
            EXPECT_EQ(store.get("s7")->messages.size(), 3u);
            EXPECT_EQ(hits(store, "platypus"), std::set<std::string>{"s7"}) << round;
            EXPECT_EQ(hits(store, "ask 299"), std::set<std::string>{"s299"}) << round;
            EXPECT_EQ(hits(store, "答复").size(), 299u) << round;
            std::set<std::string> eighties; // "ask 8" itself left with its session
            for (int i = 80; i < 90; ++i)
                eighties.insert("s" + std::to_string(i));
            EXPECT_EQ(hits(store, "ask 8"), eighties) << round;
        }
        // Written by then: the store's end waits for its load.
        EXPECT_EQ(SessionSummaryCache::decode(readText(f.cache))->size(), 299u) << round;
    }
}

// A record counts only while its file's stamp is the one it holds: a record made to match the file is
// listed as it says, and once the file is written again (same bytes) the file is what counts. A file the
// cache does not know is read, and a record without a file is dropped.
TEST(SessionStoreSummaryCache, ARecordCountsOnlyWhileItsFileIsUnchanged) {
    Folder f;
    const PylonSession kept = stored("kept", "From the file", {"walrus"}, 1);
    f.write(kept);
    auto stamp = makePosixFileSystem()->stamp(f.dir / "kept.json");
    ASSERT_TRUE(stamp.ok());
    PylonSession claimed = summaryOf(kept);
    claimed.title = "From the cache";
    PylonSession gone = summaryOf(stored("gone", "No file", {}, 2));
    writeText(f.cache, SessionSummaryCache::encode(
                           {{"kept.json", stamp.value(), std::make_shared<const PylonSession>(claimed)},
                            {"gone.json", stamp.value(), std::make_shared<const PylonSession>(gone)}}));
    f.write(stored("added", "Added", {"narwhal"}, 3));
    {
        SessionStore store(f.base);
        EXPECT_EQ(listing(store),
                  (std::map<std::string, std::string>{{"added", "Added"}, {"kept", "From the cache"}}));
        EXPECT_EQ(hits(store, "walrus"), std::set<std::string>{"kept"}); // its grams come from the file
        EXPECT_EQ(hits(store, "narwhal"), std::set<std::string>{"added"});
    }
    writeText(f.dir / "kept.json.tmp", dumpPretty(Json(kept)));
    std::filesystem::rename(f.dir / "kept.json.tmp", f.dir / "kept.json");
    SessionStore store(f.base);
    EXPECT_EQ(listing(store),
              (std::map<std::string, std::string>{{"added", "Added"}, {"kept", "From the file"}}));
}

// A file changed after the list came from the cache and before its messages were read for the search index
// is taken as it is then: listed and found with what it holds, not with its record or its former words.
TEST(SessionStoreSummaryCache, AFileChangedBeforeItsMessagesAreReadCountsAsItIsThen) {
    Folder f;
    for (int i = 0; i < 300; ++i)
        f.write(stored("c" + std::to_string(i), "Item " + std::to_string(i), {"word " + std::to_string(i)},
                       10 + i));
    { SessionStore store(f.base); } // leaves the cache
    // The first look at c7.json is the load's stamp check against its record; the second comes as its
    // messages are read, and the file changes just before it.
    struct ChangingFileSystem : FileSystemWrapper {
        using FileSystemWrapper::FileSystemWrapper;
        Path file;
        std::function<void()> change;
        int stamps = 0;
        Result<FileStamp> stamp(const Path& p) override {
            if (p == file && ++stamps == 2) change();
            return target_->stamp(p);
        }
    };
    auto fs = std::make_shared<ChangingFileSystem>(makePosixFileSystem());
    fs->file = f.dir / "c7.json";
    fs->change = [&] {
        writeText(f.dir / "c7.json.tmp", dumpPretty(Json(stored("c7", "Changed meanwhile", {"a heron"}, 5))));
        std::filesystem::rename(f.dir / "c7.json.tmp", f.dir / "c7.json");
    };
    SessionStore store(f.base, fs);
    EXPECT_GE(fs->stamps, 2);
    EXPECT_EQ(listing(store)["c7"], "Changed meanwhile");
    EXPECT_EQ(hits(store, "heron"), std::set<std::string>{"c7"});
    EXPECT_FALSE(hits(store, "word 7").count("c7"));
    EXPECT_EQ(hits(store, "word 299"), std::set<std::string>{"c299"});
}

// Files others change after the list came from the cache and before the load has read their messages are
// followed by the next list: one rewritten, one removed, one added, and one now holding another session.
// The folder filter and the search see the listed sessions as their files are.
TEST(SessionStoreSummaryCache, FilesChangedByOthersRightAfterTheListFromTheCacheAreFollowed) {
    Folder f;
    for (int i = 0; i < 300; ++i) {
        PylonSession s = stored("e" + std::to_string(i), "Entry " + std::to_string(i),
                                {"note " + std::to_string(i)}, 10 + i);
        if (i % 2) s.cwd = "/home/u/q/sub/";
        f.write(s);
    }
    { SessionStore store(f.base); } // leaves the cache
    // The load's reads of session files wait until the changes are seen; the test's own reads do not.
    struct HeldReads : FileSystemWrapper {
        using FileSystemWrapper::FileSystemWrapper;
        std::thread::id test = std::this_thread::get_id();
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        Result<std::string> readFile(const Path& p) override {
            if (p.extension() == ".json" && std::this_thread::get_id() != test) {
                std::unique_lock lock(mutex);
                opened.wait(lock, [this] { return open; });
            }
            return target_->readFile(p);
        }
        void release() {
            {
                std::lock_guard lock(mutex);
                open = true;
            }
            opened.notify_all();
        }
    };
    auto fs = std::make_shared<HeldReads>(makePosixFileSystem());
    SessionStore store(f.base, fs, SessionStore::Loading::later);
    store.loadInBackground();
    std::map<std::string, std::string> first = listing(store);
    EXPECT_EQ(first.size(), 300u);
    EXPECT_EQ(first["e5"], "Entry 5");
    auto replace = [&](const std::string& name, const PylonSession& s) {
        writeText(f.dir / (name + ".tmp"), dumpPretty(Json(s)));
        std::filesystem::rename(f.dir / (name + ".tmp"), f.dir / name);
    };
    replace("e5.json", stored("e5", "Renamed elsewhere", {"a heron"}, 1));
    std::filesystem::remove(f.dir / "e6.json");
    f.write(stored("e900", "Added elsewhere", {}, 2));
    replace("e7.json", stored("e7b", "Moved in", {}, 3));
    std::map<std::string, std::string> after = listing(store);
    auto inFolder = [&store](const std::string& prefix) {
        return store.list(std::nullopt, prefix, 1000, 0).total;
    };
    EXPECT_EQ(inFolder("/home/u/q"), 148); // e5 moved out, e7 gone
    EXPECT_EQ(inFolder("/home/u/q/sub/"), 148);
    EXPECT_EQ(inFolder("/home/u/p"), 152);
    fs->release();
    EXPECT_EQ(after.size(), 300u);
    EXPECT_EQ(after["e5"], "Renamed elsewhere");
    EXPECT_FALSE(after.count("e6"));
    EXPECT_FALSE(after.count("e7"));
    EXPECT_EQ(after["e7b"], "Moved in");
    EXPECT_EQ(after["e900"], "Added elsewhere");
    EXPECT_EQ(hits(store, "heron"), std::set<std::string>{"e5"});
    EXPECT_EQ(hits(store, "note 299"), std::set<std::string>{"e299"});
    EXPECT_EQ(hits(store, "entry 298"), std::set<std::string>{"e298"});
    EXPECT_EQ(listing(store), after);
    EXPECT_EQ(inFolder("/home/u/q"), 148);
}

// A damaged cache is not used at all: the files are read, and the cache is written again whole. (A store
// of fewer files keeps none.)
TEST(SessionStoreSummaryCache, ADamagedCacheIsRebuilt) {
    Folder f;
    for (int i = 0; i < 300; ++i)
        f.write(
            stored("d" + std::to_string(i), "Doc " + std::to_string(i), {"text " + std::to_string(i)}, i));
    { SessionStore store(f.base); }
    const std::string good = readText(f.cache);
    {
        Folder small;
        small.write(stored("one", "One", {}, 0));
        SessionStore store(small.base);
        EXPECT_FALSE(std::filesystem::exists(small.cache));
    }
    ASSERT_TRUE(SessionSummaryCache::decode(good));
    for (const std::string& damaged : {good.substr(0, good.size() / 2), std::string("not a cache"),
                                       good.substr(0, 40) + std::string(8, '\xff') + good.substr(48)}) {
        writeText(f.cache, damaged);
        SessionStore store(f.base);
        EXPECT_EQ(listing(store).size(), 300u);
        EXPECT_EQ(hits(store, "text 213"), std::set<std::string>{"d213"});
        const auto rebuilt = SessionSummaryCache::decode(readText(f.cache));
        ASSERT_TRUE(rebuilt);
        EXPECT_EQ(rebuilt->size(), 300u);
    }
}

} // namespace summary_cache_test
