#include "core/storage/TranscriptIndexer.hpp"

#include <algorithm>
#include <atomic>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zerva::NativeSessionReader {
namespace {

namespace fs = std::filesystem;

// A checkpoint every this many messages: a page parses at most this many messages' lines before it.
constexpr int64_t kCheckpointMessages = 64;
// Bytes kept from the start and from just before the indexed end, to tell an append from a rewrite of the
// same file (agents only append; a rewrite that changes neither end is not seen).
constexpr size_t kEdgeBytes = 64;
// The worker's nice value: it only ever works ahead of a request.
constexpr int kWorkerNice = 19;
// ioprio_set(2): IOPRIO_WHO_PROCESS (a thread id names the thread), class best effort (2) at level 7.
constexpr int kIOPriorityOfThread = 1;
constexpr int kLowestBestEffortIO = (2 << 13) | 7;

void parseIndexedLine(std::string_view line, const RecordMessages& messages, std::vector<PylonMessage>& out) {
    if (auto record = parseRecordLine(line)) messages(*record, out);
}

std::string edgeBefore(const ReadOnlyFile& file, uint64_t end) {
    const uint64_t start = end > kEdgeBytes ? end - kEdgeBytes : 0;
    return file.read(start, static_cast<size_t>(end - start)).value_or("");
}

// Whether the file is the one indexed, with at most lines appended since.
bool continuesIndex(const TranscriptIndex& index, const ReadOnlyFile& file) {
    return index.inode == file.inode() && index.indexedTo <= file.size() &&
           edgeBefore(file, index.indexedTo) == index.edge &&
           file.read(0, index.head.size()).value_or("") == index.head;
}

// Adds the complete lines from index.indexedTo to the file's end, or only up to some line once `handOver`
// is set (the index is then sound up to indexedTo, and whoever set it goes on from there); false when
// `stop` fired on the way.
bool extendIndex(TranscriptIndex& index, const ReadOnlyFile& file, const RecordMessages& messages,
                 std::stop_token stop, const std::atomic<bool>* handOver = nullptr) {
    index.inode = file.inode();
    index.size = file.size();
    index.modifiedNanos = file.modifiedNanos();
    if (index.indexedTo == file.size()) return true;
    std::vector<PylonMessage> yielded;
    bool handedOver = false;
    index.indexedTo = visitFileLines(
        file, index.indexedTo, file.size(),
        [&](std::string_view line, uint64_t offset) {
            if (stop.stop_requested()) return false;
            yielded.clear();
            parseIndexedLine(line, messages, yielded);
            if (!yielded.empty()) {
                if (index.checkpoints.empty() ||
                    index.count - index.checkpoints.back().firstMessage >= kCheckpointMessages)
                    index.checkpoints.push_back({offset, index.count});
                index.count += static_cast<int64_t>(yielded.size());
            }
            handedOver = handOver && handOver->load(std::memory_order_relaxed);
            return !handedOver;
        },
        /*unterminatedToo=*/false);
    if (stop.stop_requested()) return false;
    if (handedOver) index.size = 0; // not up to date for any listing
    index.edge = edgeBefore(file, index.indexedTo);
    index.head =
        file.read(0, static_cast<size_t>(std::min<uint64_t>(kEdgeBytes, index.indexedTo))).value_or("");
    return true;
}

// Messages number [first, last) of the file, reading from the checkpoint at or before `first`.
std::vector<PylonMessage> messageRange(const ReadOnlyFile& file, const TranscriptIndex& index,
                                       const RecordMessages& messages, int64_t first, int64_t last) {
    std::vector<PylonMessage> rows;
    if (first >= last) return rows;
    auto after =
        std::upper_bound(index.checkpoints.begin(), index.checkpoints.end(), first,
                         [](int64_t n, const TranscriptCheckpoint& c) { return n < c.firstMessage; });
    TranscriptCheckpoint start{index.start, 0};
    if (after != index.checkpoints.begin()) start = *std::prev(after);
    int64_t number = start.firstMessage;
    std::vector<PylonMessage> yielded;
    visitFileLines(file, start.offset, file.size(), [&](std::string_view line, uint64_t) {
        yielded.clear();
        parseIndexedLine(line, messages, yielded);
        for (PylonMessage& message : yielded) {
            if (number >= first && number < last) rows.push_back(std::move(message));
            ++number;
        }
        return number < last;
    });
    return rows;
}

// The messages of the piece after the last line feed (a line still being written that parses whole).
int64_t unterminatedCount(const ReadOnlyFile& file, const TranscriptIndex& index,
                          const RecordMessages& messages) {
    if (index.indexedTo >= file.size()) return 0;
    std::vector<PylonMessage> yielded;
    visitFileLines(file, index.indexedTo, file.size(), [&](std::string_view line, uint64_t) {
        parseIndexedLine(line, messages, yielded);
        return true;
    });
    return static_cast<int64_t>(yielded.size());
}

} // namespace

TranscriptIndexer::~TranscriptIndexer() {
    stop();
}

TranscriptIndexer& TranscriptIndexer::shared() {
    static TranscriptIndexer indexer;
    return indexer;
}

std::optional<TranscriptIndex> TranscriptIndexer::keptIndex(const std::string& key) {
    if (auto index = used_.get(key)) return index;
    return prefetched_.peek(key);
}

void TranscriptIndexer::keep(const std::string& key, const TranscriptIndex& index, bool inUse) {
    if (inUse || used_.contains(key)) {
        prefetched_.erase(key);
        used_.put(key, index);
    } else if (index.checkpoints.size() * sizeof(TranscriptCheckpoint) <= kPrefetchedIndexBytes) {
        prefetched_.put(key, index);
    }
}

std::optional<TranscriptIndex> TranscriptIndexer::currentIndex(const fs::path& path,
                                                               std::optional<ReadOnlyFile>& file,
                                                               const RecordMessages& messages,
                                                               uint64_t window, std::stop_token stop,
                                                               bool inUse) {
    const std::string key = path.string();
    const auto deadline = std::chrono::steady_clock::now() + kBuildWait;
    for (;;) {
        std::optional<TranscriptIndex> index;
        bool waitedOut = false;
        {
            std::unique_lock lock(mutex_);
            if (auto running = building_.find(key); running != building_.end()) {
                ++waits_;
                // A build in the background stops at its next line and leaves the rest to this request,
                // which runs at the request's own priority.
                running->second->store(true, std::memory_order_relaxed);
                waitedOut =
                    !buildEnded_.wait_until(lock, stop, deadline, [&] { return !building_.contains(key); });
                if (stop.stop_requested()) return std::nullopt;
            }
            index = keptIndex(key);
        }
        if (index && index->inode == file->inode() && index->indexedTo > file->size()) {
            // Built by another thread from a later look at the file.
            auto later = ReadOnlyFile::open(path);
            if (!later) return std::nullopt;
            file.reset();
            file.emplace(std::move(*later));
        }
        if (index && continuesIndex(*index, *file)) {
            if (!extendIndex(*index, *file, messages, stop)) return std::nullopt;
            std::lock_guard lock(mutex_);
            keep(key, *index, inUse);
            return index;
        }
        BuildHook hook;
        bool claimed = false;
        const auto handOver = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard lock(mutex_);
            // Another thread began the build since: wait for it rather than parse the file twice.
            if (building_.contains(key) && !waitedOut) continue;
            claimed = building_.emplace(key, handOver).second;
            ++builds_;
            hook = hook_;
        }
        if (hook) hook(path, stop);
        TranscriptIndex built;
        if (file->size() > window)
            built.start = built.indexedTo = lineStartAtOrAfter(*file, file->size() - window);
        const bool finished = !stop.stop_requested() &&
                              extendIndex(built, *file, messages, stop, inUse ? nullptr : handOver.get());
        {
            std::lock_guard lock(mutex_);
            if (finished) keep(key, built, inUse);
            if (claimed) building_.erase(key);
        }
        buildEnded_.notify_all();
        if (!finished) return std::nullopt;
        return built;
    }
}

std::optional<SessionStore::MessagePage>
TranscriptIndexer::page(const fs::path& path, const RecordMessages& messages, int64_t limit, int64_t offset,
                        std::string_view order, uint64_t indexWindow) {
    std::optional<ReadOnlyFile> file = ReadOnlyFile::open(path);
    if (!file) return std::nullopt;
    const std::optional<TranscriptIndex> index =
        currentIndex(path, file, messages, indexWindow, std::stop_token(), /*inUse=*/true);
    if (!index) return std::nullopt;
    const int64_t total = index->count + unterminatedCount(*file, *index, messages);
    if (file->size() > kReleaseAfterBytes) releaseFreedMemory();
    if (total == 0) return std::nullopt;
    const SessionStore::PageRange range = SessionStore::pageRange(total, limit, offset, order);
    SessionStore::MessagePage result;
    result.appliedOrder = range.appliedOrder;
    result.rows = messageRange(*file, *index, messages, range.first, range.last);
    result.total = total;
    return result;
}

bool TranscriptIndexer::indexedAsIs(const std::string& key, uint64_t size, int64_t modifiedNanos) {
    auto index = used_.peek(key);
    if (!index) index = prefetched_.peek(key);
    return index && index->size == size && index->modifiedNanos == modifiedNanos;
}

bool TranscriptIndexer::isIndexed(const fs::path& file, uint64_t size, int64_t modifiedNanos) {
    std::lock_guard lock(mutex_);
    return indexedAsIs(file.string(), size, modifiedNanos);
}

void TranscriptIndexer::prefetch(std::vector<IndexCandidate> listed) {
    std::erase_if(listed, [&](const IndexCandidate& c) { return c.size < prefetchMinBytes_; });
    std::stable_sort(listed.begin(), listed.end(), [](const IndexCandidate& a, const IndexCandidate& b) {
        return a.modifiedNanos > b.modifiedNanos;
    });
    // No more than the prefetched indexes kept, so that one listing's builds never evict each other.
    if (listed.size() > kPrefetchedIndexLimit) listed.resize(kPrefetchedIndexLimit);
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        std::deque<IndexCandidate> chosen;
        for (IndexCandidate& c : listed) {
            if (chosen.size() >= kPrefetchPerListing) break;
            const std::string key = c.file.string();
            // Once per size and modification time: an index evicted since is built again by its first
            // page, not by every listing.
            if (building_.contains(key) || indexedAsIs(key, c.size, c.modifiedNanos) ||
                prefetchedVersions_.peek(key) == std::pair(c.size, c.modifiedNanos))
                continue;
            prefetchedVersions_.put(key, {c.size, c.modifiedNanos});
            chosen.push_back(std::move(c));
        }
        // The newest listing goes first; what earlier ones (of other agents, say) left waiting follows.
        for (IndexCandidate& waiting : queue_) {
            if (chosen.size() >= kPrefetchQueueLimit) break;
            if (std::none_of(chosen.begin(), chosen.end(),
                             [&](const IndexCandidate& c) { return c.file == waiting.file; }))
                chosen.push_back(std::move(waiting));
        }
        queue_ = std::move(chosen);
        if (!worker_.joinable() && !queue_.empty())
            worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    workChanged_.notify_all();
}

void TranscriptIndexer::run(std::stop_token stop) {
    // Linux gives each thread its own nice value and I/O priority.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWorkerNice);
    (void)::syscall(SYS_ioprio_set, kIOPriorityOfThread, ::gettid(), kLowestBestEffortIO);
    for (;;) {
        IndexCandidate job;
        {
            std::unique_lock lock(mutex_);
            busy_ = false;
            workChanged_.notify_all();
            if (!workChanged_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
            job = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
        }
        std::optional<ReadOnlyFile> file = ReadOnlyFile::open(job.file);
        if (!file) continue;
        (void)currentIndex(job.file, file, job.messages, kIndexWindowBytes, stop, /*inUse=*/false);
        if (file && file->size() > kReleaseAfterBytes) releaseFreedMemory();
    }
}

bool TranscriptIndexer::waitUntilIdle(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return workChanged_.wait_for(lock, bound, [&] { return queue_.empty() && !busy_; });
}

void TranscriptIndexer::stop() {
    std::jthread worker;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        queue_.clear();
        worker = std::move(worker_);
    }
    if (!worker.joinable()) return;
    worker.request_stop();
    worker.join();
    std::lock_guard lock(mutex_);
    busy_ = false;
}

uint64_t TranscriptIndexer::builds() const {
    std::lock_guard lock(mutex_);
    return builds_;
}

uint64_t TranscriptIndexer::waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
}

void TranscriptIndexer::setBuildHook(BuildHook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

} // namespace zerva::NativeSessionReader
