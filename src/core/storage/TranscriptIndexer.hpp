#pragma once
// The line indexes of JSON Lines transcripts, and the one background worker that builds them before the
// first page is asked for. An index keeps a checkpoint (line start, message number) every 64 messages and
// is checked against the file on every use: extended by the lines appended since, built anew when the file
// was replaced or rewritten. A page then parses only the lines around it.
//
// The index of a large transcript takes a second or two to build, since every line is parsed (the total
// message count needs them all). A listing hands its large transcripts to prefetch(), which builds their
// indexes on the worker, at the lowest CPU priority and a low I/O one, so the first page a phone asks for is
// cut from a prebuilt index. At most one build per file runs: a page asked for while its file is being
// indexed waits for that build (at most kBuildWait) instead of parsing the file a second time. A build in the
// background hands over to such a page at its next line: the page goes on from there at its own priority, so
// a busy machine does not hold it to the worker's.
//
// Memory: the indexes pages used (at most kIndexedFileLimit) are kept apart from the prefetched ones (at
// most kPrefetchedIndexLimit), so a prefetch never evicts an index in use. One index costs 16 bytes per 64
// messages, about 12 KB for a 200 MB transcript of ordinary records; a prefetched one above
// kPrefetchedIndexBytes (some four million messages) is not kept, so the prefetched ones hold at most
// 8 MiB. A build holds one 1 MiB block and one line, and gives the freed heap back when it ends. Any
// thread.
#include "core/models/PylonSession.hpp"
#include "core/storage/NativeStoreSupport.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Json.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zerva::NativeSessionReader {

// The messages one record yields, appended to `out`. Records must stand alone: a line's messages may not
// depend on the lines before it.
using RecordMessages = std::function<void(const Json& record, std::vector<PylonMessage>& out)>;

// What the line index of a transcript covers at most when it is first built: its newest 256 MiB (about
// two seconds of parsing); lines appended later join it.
inline constexpr uint64_t kIndexWindowBytes = 256u << 20;
// How many indexes pages used are kept, and how many prefetched ones besides.
inline constexpr size_t kIndexedFileLimit = 16;
inline constexpr size_t kPrefetchedIndexLimit = 8;
// The largest prefetched index kept (its checkpoints for some four million messages).
inline constexpr size_t kPrefetchedIndexBytes = 1u << 20;
// A listed transcript is indexed ahead only from this size on: a smaller one is indexed on demand in
// about 30 ms.
inline constexpr uint64_t kPrefetchMinBytes = 4u << 20;
// How many transcripts one listing queues at most, the newest first, ahead of what older listings left
// waiting.
inline constexpr size_t kPrefetchPerListing = 4;
// A read of more than this gives the freed heap back at its end.
inline constexpr uint64_t kReleaseAfterBytes = 4u << 20;
// How many builds wait for the worker at most, over all listings.
inline constexpr size_t kPrefetchQueueLimit = 16;
// How long a page waits for its file's running build before it builds the index itself.
inline constexpr std::chrono::seconds kBuildWait{5};

// A listed transcript, with its size and modification time as the listing saw them.
struct IndexCandidate {
    std::string sessionID;
    std::filesystem::path file;
    uint64_t size = 0;
    int64_t modifiedNanos = 0;
    RecordMessages messages;
};

struct TranscriptCheckpoint {
    uint64_t offset;      // a line start
    int64_t firstMessage; // the number of the first message that line yields
};

struct TranscriptIndex {
    uint64_t inode = 0;
    uint64_t size = 0;         // the file's size and modification time when the index was last brought
    int64_t modifiedNanos = 0; // up to date
    uint64_t start = 0;        // the first line indexed
    uint64_t indexedTo = 0;    // just after the last complete line counted
    std::string head;          // the file's first bytes
    std::string edge;          // the bytes before indexedTo
    int64_t count = 0;         // messages of the lines before indexedTo
    std::vector<TranscriptCheckpoint> checkpoints;
};

class TranscriptIndexer {
public:
    // Runs on the building thread, without any lock, when a build from the start of a file begins.
    using BuildHook = std::function<void(const std::filesystem::path& file, std::stop_token stop)>;

    // `prefetchMinBytes`: the size from which a listed transcript is indexed ahead.
    explicit TranscriptIndexer(uint64_t prefetchMinBytes = kPrefetchMinBytes)
        : prefetchMinBytes_(prefetchMinBytes) {}
    ~TranscriptIndexer(); // stop()
    TranscriptIndexer(const TranscriptIndexer&) = delete;
    TranscriptIndexer& operator=(const TranscriptIndexer&) = delete;

    // The process's indexer, which the native stores page through; a phone pages through the same
    // transcript many times.
    static TranscriptIndexer& shared();

    // One page of the transcript's messages: `limit` rows from `offset`, counted from the oldest message,
    // or from the newest when `order` is "latest" (rows always in file order), with the total count; none
    // when the file cannot be opened or holds no message. A transcript larger than `indexWindow` is paged
    // over its newest `indexWindow` bytes.
    std::optional<SessionStore::MessagePage> page(const std::filesystem::path& file,
                                                  const RecordMessages& messages, int64_t limit,
                                                  int64_t offset, std::string_view order,
                                                  uint64_t indexWindow = kIndexWindowBytes);

    // Queues the index builds of the newest kPrefetchedIndexLimit listed transcripts of at least
    // prefetchMinBytes, for those not indexed (nor queued before) with their listed size and modification
    // time, the newest first, at most kPrefetchPerListing; starts the worker on first use. Nothing after
    // stop().
    void prefetch(std::vector<IndexCandidate> listed);
    // Whether the worker ran out of work within `bound`.
    bool waitUntilIdle(std::chrono::milliseconds bound);
    // Stops the worker: a running build is abandoned at its next line, queued ones are dropped. Pages are
    // still served, built on demand.
    void stop();

    // Whether an index of the file for this size and modification time is kept.
    bool isIndexed(const std::filesystem::path& file, uint64_t size, int64_t modifiedNanos);
    // Builds from the start of a file so far, finished or not.
    uint64_t builds() const;
    // Requests that waited for a build running on another thread.
    uint64_t waits() const;
    void setBuildHook(BuildHook hook);

private:
    // The file's index brought up to date, reopening `file` when the index another build made runs past
    // it; none when `stop` fired or the file cannot be reopened.
    std::optional<TranscriptIndex> currentIndex(const std::filesystem::path& path,
                                                std::optional<ReadOnlyFile>& file,
                                                const RecordMessages& messages, uint64_t window,
                                                std::stop_token stop, bool inUse);
    std::optional<TranscriptIndex> keptIndex(const std::string& key);               // mutex_ held
    void keep(const std::string& key, const TranscriptIndex& index, bool inUse);    // mutex_ held
    bool indexedAsIs(const std::string& key, uint64_t size, int64_t modifiedNanos); // mutex_ held
    void run(std::stop_token stop);

    const uint64_t prefetchMinBytes_;
    mutable std::mutex mutex_;
    std::condition_variable_any buildEnded_;                         // a claim in building_ was given up
    std::condition_variable_any workChanged_;                        // queue_ or busy_ changed
    RecentCache<TranscriptIndex> used_{kIndexedFileLimit};           // guarded by mutex_
    RecentCache<TranscriptIndex> prefetched_{kPrefetchedIndexLimit}; // guarded by mutex_
    // guarded by mutex_: files whose build runs, each with its flag "a page waits for it"
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> building_;
    // guarded by mutex_: the size and modification time each file was last queued with
    RecentCache<std::pair<uint64_t, int64_t>> prefetchedVersions_{kPrefetchQueueLimit * 4};
    std::deque<IndexCandidate> queue_; // guarded by mutex_
    bool busy_ = false;                // guarded by mutex_: the worker runs a job
    bool stopped_ = false;             // guarded by mutex_
    uint64_t builds_ = 0;              // guarded by mutex_
    uint64_t waits_ = 0;               // guarded by mutex_
    BuildHook hook_;                   // guarded by mutex_
    std::jthread worker_;              // guarded by mutex_; started on the first prefetch
};

} // namespace zerva::NativeSessionReader
