// Line indexes built ahead of the first page: a listing has its large transcripts indexed on the worker,
// the page then comes from that index and equals the one built on demand, a page never starts a second
// build of a file being indexed, stopping abandons a build at once, and an append after the prefetch
// joins the index on the next page. Builds are seen through the indexer's counters and a gate in its
// build hook, never through time.
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/TranscriptIndexer.hpp"
#include "support/NativeStoreFixtures.hpp"
#include "support/TempHome.hpp"

#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

using namespace zerva;
using namespace zerva::testing;
using NativeSessionReader::IndexCandidate;
using NativeSessionReader::TranscriptIndexer;
namespace fs = std::filesystem;

namespace {

// Upper bound for waits that end as soon as their condition holds, so it is spent only by a
// failing test.
constexpr std::chrono::seconds kPatience{60};

// One message per record, from its "t".
const NativeSessionReader::RecordMessages kOneEach = [](const Json& record, std::vector<PylonMessage>& out) {
    // A record without a string "t" yields no message; the filler lines of writeTranscript depend
    // on this.
    if (auto t = record.find("t"); t != record.end() && t->is_string())
        out.push_back(
            NativeSessionReader::nativeMessage(PylonMessage::Role::user, t->get<std::string>(), Timestamp{}));
};

// Every transcript counts as large for the indexers made here.
constexpr uint64_t kAnySize = 1;

// `count` records "m0"..., with lines that yield nothing between them.
int64_t writeTranscript(const fs::path& path, int count = 300) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    // A filler line follows every fifth record, from i = 0 on: 300 records give 360 lines but 300
    // messages, so an index that counted lines would report a wrong total.
    for (int i = 0; i < count; ++i)
        out << Json{{"t", "m" + std::to_string(i)}}.dump() << "\n" << (i % 5 ? "" : "{\"other\":1}\n");
    return count;
}

// Adds the bytes exactly as given, without a line feed of its own, so a test can leave the last
// line unfinished.
void append(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
}

// Size and modification time are taken at the call, so a candidate describes the file as it was
// then, and an append made afterwards leaves it out of date. The file must already exist.
IndexCandidate candidate(const fs::path& path) {
    const auto attributes = NativeSessionReader::fileAttributes(path);
    return {path.filename().string(), path, attributes->size.value_or(0), attributes->modifiedNanos,
            kOneEach};
}

// Asks with the file's present size and time: true only while the index covers the file as it is
// now, so an append turns the answer to false until a page has extended the index.
bool isIndexedAsIs(TranscriptIndexer& indexer, const fs::path& path) {
    const auto attributes = NativeSessionReader::fileAttributes(path);
    return indexer.isIndexed(path, attributes->size.value_or(0), attributes->modifiedNanos);
}

// Everything a row shows but its id (made afresh by every parse).
std::vector<std::string> shown(const SessionStore::MessagePage& page) {
    // The total and the applied order form the first entry, so pages with equal rows still differ
    // when either of these does.
    std::vector<std::string> out = {std::to_string(page.total) + " " + std::string(page.appliedOrder)};
    for (const PylonMessage& m : page.rows)
        out.push_back(std::string(PylonMessage::roleText(m.role)) + ":" + m.content + "|" +
                      m.reasoning.value_or("") + "|" + m.toolName.value_or("") + "|" +
                      Dates::toIso8601(m.createdAt));
    return out;
}

std::vector<std::string> onDemandPage(const fs::path& path, int64_t limit, int64_t offset,
                                      const char* order) {
    // A separate indexer starts with no index and has its own counter, so the reference page is
    // built from the file itself and leaves the counts of the indexer under test alone. A missing
    // page gives an empty list, which can't equal a shown one, as that holds at least its first
    // entry.
    TranscriptIndexer fresh;
    auto page = fresh.page(path, kOneEach, limit, offset, order);
    EXPECT_EQ(fresh.builds(), 1u);
    return page ? shown(*page) : std::vector<std::string>{};
}

// Holds every build at its start until opened, or until the build's stop token fires.
struct BuildGate {
    // Guards entered, open and built, which the building thread and the test both use.
    std::mutex mutex;
    // The _any variant is needed because only it has a wait that takes a stop token.
    std::condition_variable_any changed;
    int entered = 0;
    bool open = false;
    std::vector<std::string> built; // file names, in build order

    // The hook keeps a pointer to this gate, so the gate must live as long as builds can still
    // call it.
    TranscriptIndexer::BuildHook hook() {
        return [this](const fs::path& file, std::stop_token stop) {
            std::unique_lock lock(mutex);
            ++entered;
            built.push_back(file.filename().string());
            changed.notify_all();
            // Ends when the gate opens or the stop is requested. Once open, the gate stays open,
            // and later builds pass without waiting.
            changed.wait(lock, stop, [&] { return open; });
        };
    }
    // Since entered never goes back to zero, this waits for the first build only; false means that
    // none began in time.
    bool waitEntered() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kPatience, [&] { return entered > 0; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

} // namespace

// A store whose listing has its transcripts indexed ahead: where a conversation's transcript lies, its
// records, and a first line that keeps a copy of the transcript out of the listing and yields no message.
struct ListedStore {
    const char* name;
    AgentKind kind;
    std::string listed, copy; // the copy's page is built on demand
    // Gives the transcript's place below a home folder for a conversation id; the test uses it for
    // the listed file, the copy and the small one alike.
    fs::path (*file)(const fs::path& home, const std::string& id);
    Json (*record)(int i);
    std::string unlistedHead;
};

const ListedStore kListedStores[] = {
    {"claude", AgentKind::claudeCode, "big", "agent-copy",
     [](const fs::path& home, const std::string& id) {
         return home / ".claude/projects/-work-app" / (id + ".jsonl");
     },
     [](int i) {
         // The minutes run from 10 to 59 and then start over (record 49 has 10:59, record 50 has
         // 10:10 again), so they always have two digits. The body of 900 characters brings 5000
         // records to about 4.5 million bytes, enough to pass the prefetch minimum asserted in the
         // test.
         const std::string body(900, 'y'), time = "2025-03-01T10:" + std::to_string(10 + i % 50) + ":00Z";
         if (i == 0) return claudeUser("Refactor the parser", "/work/app", time);
         if (i % 2) return claudeUser("q" + std::to_string(i) + body, "", time);
         return claudeAssistant(Json::array({{{"type", "text"}, {"text", "a" + body}},
                                             {{"type", "tool_use"}, {"name", "Read"}}}),
                                time);
     },
     "{\"type\":\"summary\"}\n"},
    {"antigravity", AgentKind::antigravity, "6f1c2a4e-0000-4000-8000-00000000aaaa",
     "6f1c2a4e-0000-4000-8000-00000000bbbb",
     [](const fs::path& home, const std::string& id) {
         return home / ".gemini/antigravity/brain" / id / ".system_generated/logs/transcript.jsonl";
     },
     [](int i) {
         const std::string body(900, 'y'), time = "2025-03-01T10:" + std::to_string(10 + i % 50) + ":00Z";
         if (i % 2 == 0)
             return Json{
                 {"type", "USER_INPUT"}, {"content", "q" + std::to_string(i) + body}, {"created_at", time}};
         // Odd records carry thinking and a tool call besides their text, so there is more than
         // plain content for the page comparison to check.
         return Json{{"type", "PLANNER_RESPONSE"},
                     {"content", "a" + body},
                     {"thinking", "t" + std::to_string(i)},
                     {"tool_calls", Json::array({{{"name", "Read"}}})},
                     {"created_at", time}};
     },
     // No title in the head the listing reads.
     Json{{"type", "OTHER"}, {"pad", std::string(70'000, 'z')}}.dump() + "\n"},
};

TEST(TranscriptIndexer, AListingHasItsLargeTranscriptsIndexedAheadAndTheirFirstPageComesFromThatIndex) {
    for (const ListedStore& store : kListedStores) {
        SCOPED_TRACE(store.name);
        TempHome home;
        const fs::path big = store.file(home.path(), store.listed),
                       copy = store.file(home.path(), store.copy);
        fs::create_directories(big.parent_path());
        fs::create_directories(copy.parent_path());
        std::string text;
        for (int i = 0; i < 5000; ++i)
            text += store.record(i).dump() + "\n";
        writeText(big, text);
        // The same records after one extra line that yields no message: the copy must give the
        // same pages as the listed file, but no listing has it indexed ahead.
        writeText(copy, store.unlistedHead + text);
        ASSERT_GT(fs::file_size(big), NativeSessionReader::kPrefetchMinBytes);
        // Listed too, but left for its first page.
        const fs::path small = store.file(home.path(), "6f1c2a4e-0000-4000-8000-00000000cccc");
        fs::create_directories(small.parent_path());
        writeText(small, store.record(0).dump() + "\n");

        TranscriptIndexer& indexer = TranscriptIndexer::shared();
        // The shared indexer outlives each pass of this loop, so builds are counted as a
        // difference from here.
        const uint64_t before = indexer.builds();
        const auto listed = NativeSessionReader::listSessions(store.kind, store.name, std::nullopt,
                                                              NativeSessionReader::IndexPrefetch::yes);
        // The big and the small transcript; the copy has to stay out, or it would be prefetched as
        // well and no longer show a build on demand.
        ASSERT_EQ(ids(listed).size(), 2u);
        ASSERT_TRUE(indexer.waitUntilIdle(kPatience));
        // Only the big file was built: the small one is below the size limit and the copy was not
        // listed.
        EXPECT_EQ(indexer.builds() - before, 1u);
        EXPECT_TRUE(isIndexedAsIs(indexer, big));

        // Parses the whole conversation without adding to the build count, which gives a total to
        // hold the index against.
        const auto whole = NativeSessionReader::loadMessages(store.listed, store.kind);
        ASSERT_TRUE(whole);
        // Covers the usual first page, a page deep inside the file and one read from the
        // beginning.
        for (const auto& [limit, offset, order] : {std::tuple<int64_t, int64_t, const char*>{5, 0, "latest"},
                                                   {50, 3000, "latest"},
                                                   {20, 0, "oldest"}}) {
            SCOPED_TRACE(std::to_string(limit) + "/" + std::to_string(offset) + "/" + order);
            const auto prebuilt =
                NativeSessionReader::loadMessagePage(store.listed, store.kind, limit, offset, order);
            const auto onDemand =
                NativeSessionReader::loadMessagePage(store.copy, store.kind, limit, offset, order);
            ASSERT_TRUE(prebuilt);
            ASSERT_TRUE(onDemand);
            EXPECT_EQ(prebuilt->total, static_cast<int64_t>(whole->size()));
            EXPECT_EQ(shown(*prebuilt), shown(*onDemand));
        }
        // One build ahead for the big file and one on demand for the copy, whose three pages share
        // a single index.
        EXPECT_EQ(indexer.builds() - before, 2u) << "only the copy was indexed for its page";

        // A listing of nothing new queues nothing.
        NativeSessionReader::listSessions(store.kind, store.name, std::nullopt,
                                          NativeSessionReader::IndexPrefetch::yes);
        ASSERT_TRUE(indexer.waitUntilIdle(kPatience));
        EXPECT_EQ(indexer.builds() - before, 2u);
    }
}

TEST(TranscriptIndexer, APageAskedForDuringABuildWaitsForThatBuildAndStartsNoSecond) {
    TempDir dir;
    const fs::path path = dir.path() / "t.jsonl";
    const int64_t count = writeTranscript(path);
    TranscriptIndexer indexer(kAnySize);
    BuildGate gate;
    indexer.setBuildHook(gate.hook());
    indexer.prefetch({candidate(path)});
    ASSERT_TRUE(gate.waitEntered());

    // Written by the reader thread, so it may be looked at only after the join.
    std::optional<SessionStore::MessagePage> page;
    std::thread reader([&] { page = indexer.page(path, kOneEach, 3, 0, "latest"); });
    // Polls for up to about 60 seconds until the reader is counted as waiting. Opening the gate
    // earlier could let the build finish before the page is asked for, and the wait would go
    // untested.
    for (int i = 0; i < 60'000 && indexer.waits() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(indexer.waits(), 1u);
    // The build is counted while the gate still holds it: builds() counts builds begun, not
    // finished.
    EXPECT_EQ(indexer.builds(), 1u);
    gate.release();
    reader.join();

    EXPECT_EQ(indexer.builds(), 1u);
    EXPECT_EQ(gate.entered, 1);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total, count);
    // With 300 messages, a limit of 3 and offset 0, "latest" takes positions 297 to 299 and keeps
    // them in file order.
    EXPECT_EQ(contents(page->rows), (std::vector<std::string>{"user:m297", "user:m298", "user:m299"}));
    EXPECT_EQ(shown(*page), onDemandPage(path, 3, 0, "latest"));
}

TEST(TranscriptIndexer, StoppingDuringABuildAbandonsItAndPagesAreStillBuiltOnDemand) {
    TempDir dir;
    const fs::path path = dir.path() / "t.jsonl";
    const int64_t count = writeTranscript(path);
    TranscriptIndexer indexer(kAnySize);
    BuildGate gate;
    indexer.setBuildHook(gate.hook());
    indexer.prefetch({candidate(path)});
    ASSERT_TRUE(gate.waitEntered());

    indexer.stop(); // the gate only lets go through the build's stop token
    // An abandoned build leaves no partial index behind.
    EXPECT_FALSE(isIndexedAsIs(indexer, path));
    indexer.prefetch({candidate(path)});
    EXPECT_TRUE(indexer.waitUntilIdle(kPatience));
    EXPECT_EQ(indexer.builds(), 1u) << "nothing is queued after the stop";

    // Opened before the page is asked for, so that a build on demand can't be held at the gate.
    gate.release();
    const auto page = indexer.page(path, kOneEach, 2, 0, "oldest");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total, count);
    EXPECT_EQ(contents(page->rows), (std::vector<std::string>{"user:m0", "user:m1"}));
    // The abandoned build still counts as the first; the page's own is the second.
    EXPECT_EQ(indexer.builds(), 2u);
}

TEST(TranscriptIndexer, AFileAppendedAfterItsPrefetchJoinsTheIndexOnTheNextPage) {
    TempDir dir;
    const fs::path path = dir.path() / "t.jsonl";
    const int64_t count = writeTranscript(path);
    TranscriptIndexer indexer(kAnySize);
    indexer.prefetch({candidate(path)});
    ASSERT_TRUE(indexer.waitUntilIdle(kPatience));
    ASSERT_TRUE(isIndexedAsIs(indexer, path));

    append(path, Json{{"t", "late1"}}.dump() + "\n" + Json{{"t", "late2"}}.dump() + "\n");
    // The append changed the size, so the prefetched index no longer matches the file.
    EXPECT_FALSE(isIndexedAsIs(indexer, path));
    auto page = indexer.page(path, kOneEach, 3, 0, "latest");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total, count + 2);
    EXPECT_EQ(contents(page->rows), (std::vector<std::string>{"user:m299", "user:late1", "user:late2"}));
    EXPECT_EQ(shown(*page), onDemandPage(path, 3, 0, "latest"));
    // Serving the page brought the index up to the file's present end.
    EXPECT_TRUE(isIndexedAsIs(indexer, path));

    // A last line without its line feed counts when it parses whole, as on demand; a cut one does not.
    for (const auto& [piece, total] :
         {std::pair<std::string, int64_t>{"{\"t\":\"unfinished", count + 2}, {"\"}", count + 3}}) {
        // The first piece leaves an open string, so the total stays at count + 2. The second
        // closes it to {"t":"unfinished"}, which parses whole without a line feed and makes count
        // + 3. The index must therefore look again at a last line it could not use before.
        append(path, piece);
        page = indexer.page(path, kOneEach, 2, 0, "latest");
        ASSERT_TRUE(page);
        EXPECT_EQ(page->total, total);
        EXPECT_EQ(shown(*page), onDemandPage(path, 2, 0, "latest"));
    }
    EXPECT_EQ(indexer.builds(), 1u) << "appends extend the prefetched index";
}

TEST(TranscriptIndexer, PrefetchedIndexesStayBoundedAndNeverEvictTheOnesInUse) {
    TempDir dir;
    const fs::path inUse = dir.path() / "in-use.jsonl";
    writeTranscript(inUse);
    TranscriptIndexer indexer(kAnySize);
    // A page asked for directly puts this file among the indexes in use, which prefetching must
    // not push out.
    ASSERT_TRUE(indexer.page(inUse, kOneEach, 1, 0, "latest"));
    // More prefetched files than both limits together; links share the bytes, the index goes by path.
    std::vector<fs::path> links;
    for (size_t i = 0; i < NativeSessionReader::kIndexedFileLimit; ++i) {
        links.push_back(dir.path() / ("link-" + std::to_string(i) + ".jsonl"));
        fs::create_hard_link(inUse, links.back());
    }
    // Each listing offers all links from first onwards, but only kPrefetchPerListing of them are
    // queued. The links are one file and so have equal times; the step works because the front
    // ones are taken on a tie. Waiting for idle keeps one batch from mixing with the next.
    for (size_t first = 0; first < links.size(); first += NativeSessionReader::kPrefetchPerListing) {
        std::vector<IndexCandidate> listing;
        for (size_t i = first; i < links.size(); ++i)
            listing.push_back(candidate(links[i]));
        indexer.prefetch(std::move(listing));
        ASSERT_TRUE(indexer.waitUntilIdle(kPatience));
    }
    // Every link was built exactly once, besides the one build for the file in use.
    EXPECT_EQ(indexer.builds(), 1u + links.size());
    size_t kept = 0;
    for (const fs::path& link : links)
        kept += isIndexedAsIs(indexer, link) ? 1 : 0;
    // Prefetched indexes have a limit of their own: the rest of the links were built and then
    // dropped.
    EXPECT_EQ(kept, NativeSessionReader::kPrefetchedIndexLimit);
    EXPECT_TRUE(isIndexedAsIs(indexer, inUse));
    // The evicted ones are not built again by the next listings, only by their first page.
    for (size_t first = 0; first < links.size(); first += NativeSessionReader::kPrefetchPerListing) {
        std::vector<IndexCandidate> listing;
        for (size_t i = first; i < links.size(); ++i)
            listing.push_back(candidate(links[i]));
        indexer.prefetch(std::move(listing));
        ASSERT_TRUE(indexer.waitUntilIdle(kPatience));
    }
    // The count is unchanged although most links may have lost their index: having been prefetched
    // once as they are is enough to be passed over.
    EXPECT_EQ(indexer.builds(), 1u + links.size());
    // Answered from the index made at the start, so the count below stays the same.
    ASSERT_TRUE(indexer.page(inUse, kOneEach, 1, 0, "latest"));
    EXPECT_EQ(indexer.builds(), 1u + links.size());
}

TEST(TranscriptIndexer, EachListingQueuesItsNewestAndKeepsWhatEarlierListingsLeftWaiting) {
    TempDir dir;
    std::vector<IndexCandidate> first;
    for (int i = 0; i < 6; ++i) {
        const fs::path path = dir.path() / ("f" + std::to_string(i) + ".jsonl");
        writeTranscript(path, 10);
        // Ages run from 100 for f0 down to 95 for f5, so the candidates are handed over oldest
        // first and the build order shows that the indexer sorts them.
        setAge(path, 100 - i); // f5 is the newest
        first.push_back(candidate(path));
    }
    const fs::path other = dir.path() / "g.jsonl";
    writeTranscript(other, 10);
    TranscriptIndexer indexer(kAnySize);
    BuildGate gate;
    indexer.setBuildHook(gate.hook());
    indexer.prefetch(first);
    ASSERT_TRUE(gate.waitEntered()); // f5 is being built, f4, f3 and f2 wait
    // Arrives while f5 is held at the gate, so it meets a queue that still has f4, f3 and f2 in
    // it.
    indexer.prefetch({candidate(other)});
    gate.release();
    ASSERT_TRUE(indexer.waitUntilIdle(kPatience));
    // The running build is not interrupted; the later listing's file then goes ahead of those left
    // by the earlier one, which keep their newest-first order.
    EXPECT_EQ(gate.built,
              (std::vector<std::string>{"f5.jsonl", "g.jsonl", "f4.jsonl", "f3.jsonl", "f2.jsonl"}));
    // The first listing took four of its six files, f5 to f2, so f1 was never queued.
    EXPECT_FALSE(isIndexedAsIs(indexer, dir.path() / "f1.jsonl"));
    EXPECT_TRUE(isIndexedAsIs(indexer, dir.path() / "f2.jsonl"));
}

TEST(TranscriptIndexer, AFileAppendedDuringItsBuildIsCheckedAgainAndExtendedOnTheNextPage) {
    TempDir dir;
    const fs::path path = dir.path() / "t.jsonl";
    const int64_t count = writeTranscript(path);
    TranscriptIndexer indexer(kAnySize);
    BuildGate gate;
    indexer.setBuildHook(gate.hook());
    indexer.prefetch({candidate(path)});
    ASSERT_TRUE(gate.waitEntered());
    // The candidate was made before this line was added, so its size and time are already behind
    // the file when the build goes on.
    append(path, Json{{"t", "during"}}.dump() + "\n");
    gate.release();
    ASSERT_TRUE(indexer.waitUntilIdle(kPatience));
    EXPECT_FALSE(isIndexedAsIs(indexer, path)) << "indexed as the file was when the build began";

    const auto page = indexer.page(path, kOneEach, 2, 0, "latest");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total, count + 1);
    EXPECT_EQ(shown(*page), onDemandPage(path, 2, 0, "latest"));
    EXPECT_TRUE(isIndexedAsIs(indexer, path));
    // The page added the late record to the prefetched index instead of building a new one.
    EXPECT_EQ(indexer.builds(), 1u);
}
