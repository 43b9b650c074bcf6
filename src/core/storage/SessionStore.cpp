#include "core/storage/SessionStore.hpp"

#include "core/models/MessageText.hpp"
#include "core/models/PylonSessionText.hpp"
#include "core/storage/NativeSessionReader.hpp"
#include "core/storage/SessionDigest.hpp"
#include "core/storage/SessionSummaryCache.hpp"
#include "platform/DamagedFile.hpp"
#include "platform/Paths.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zerva {

namespace {

// Conversations can hold pasted secrets; keep them readable by their owner only.
constexpr mode_t kSessionFileMode = 0600;
constexpr size_t kTitleLength = 36;
constexpr size_t kMessageSnippetLength = 140;
// A hit on the title shows the start of the last message.
constexpr size_t kTitleHitSnippetLength = 120;
// A session's file goes to the disk in pieces of about this size.
constexpr size_t kSessionWriteChunk = 64 * 1024;

// The first non-empty line of `content` (the whole content when it has none), cut at line-feed characters
// only: a CR LF pair is one character and does not cut. A line feed is a character of its own unless a CR
// comes before it, so no walk over characters is needed.
std::string_view firstLine(std::string_view content) {
    size_t start = 0;
    for (size_t at = content.find('\n'); at != std::string_view::npos; at = content.find('\n', at + 1)) {
        if (at > 0 && content[at - 1] == '\r') continue;
        if (at > start) return content.substr(start, at - start);
        start = at + 1;
    }
    if (start < content.size()) return content.substr(start);
    return content;
}

std::optional<std::string> autoTitle(std::string_view content) {
    std::string line = Text::trim(firstLine(content));
    if (line.empty()) return std::nullopt;
    if (Text::graphemeCount(line) <= kTitleLength) return line;
    return Text::graphemePrefix(line, kTitleLength) + "\u2026";
}

bool folderMatches(const std::string& folder, const std::string& prefix) {
    if (prefix == "/") return Text::startsWith(folder, "/");
    return folder == prefix || (folder.size() > prefix.size() && Text::startsWith(folder, prefix) &&
                                folder[prefix.size()] == '/');
}

// Ends in ".json" after a stem: what Path(name).extension() == ".json" says, without parsing a path.
bool isSessionFileName(std::string_view name) {
    constexpr std::string_view kExtension = ".json";
    return name.size() > kExtension.size() && name.ends_with(kExtension);
}

// Where `needle` (two bytes or more) first occurs in `haystack`, or nullptr. Candidates are the places whose
// first and last bytes both match, found sixteen at a time.
const char* findBytes(std::string_view haystack, std::string_view needle) {
    const size_t n = needle.size();
    if (haystack.size() < n) return nullptr;
    const char* p = haystack.data();
    size_t i = 0;
#if defined(__SSE2__)
    const size_t starts = haystack.size() - n + 1;
    const __m128i first = _mm_set1_epi8(needle.front());
    const __m128i last = _mm_set1_epi8(needle.back());
    for (; i + 16 <= starts; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + n - 1));
        auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
        for (; mask != 0; mask &= mask - 1) {
            const char* at = p + i + static_cast<size_t>(__builtin_ctz(mask));
            if (std::memcmp(at + 1, needle.data() + 1, n - 2) == 0) return at;
        }
    }
#endif
    // The last places: memmem would first build its tables for each session's short rest, and most texts
    // are short enough that even a call to memchr costs more than looking at their few bytes.
    const char* end = p + haystack.size() - n + 1;
    constexpr ptrdiff_t kShortRest = 32;
    for (p += i; p < end; ++p) {
        if (end - p > kShortRest) {
            p = static_cast<const char*>(std::memchr(p, needle.front(), static_cast<size_t>(end - p)));
            if (!p) return nullptr;
        } else if (*p != needle.front()) {
            continue;
        }
        if (std::memcmp(p + 1, needle.data() + 1, n - 1) == 0) return p;
    }
    return nullptr;
}

bool containsBytes(std::string_view haystack, std::string_view needle) {
    if (needle.size() == 1) return std::memchr(haystack.data(), needle.front(), haystack.size()) != nullptr;
    return findBytes(haystack, needle) != nullptr;
}

// Our change of a session over the version another program wrote while it was made: their messages that ours
// lacks go in after the message they followed there, ours stand where both hold one (ours is the later
// change), and so do our fields. Messages are told apart by their ids.
PylonSession mergedOver(PylonSession theirs, const PylonSession& ours) {
    std::unordered_set<std::string_view> ourIDs;
    for (const PylonMessage& m : ours.messages)
        ourIDs.insert(m.id);
    std::vector<PylonMessage> leading;
    std::unordered_map<std::string, std::vector<PylonMessage>> following; // by the id they followed
    const std::string* anchor = nullptr;
    for (PylonMessage& m : theirs.messages) {
        if (ourIDs.count(m.id)) {
            anchor = &m.id;
            continue;
        }
        (anchor ? following[*anchor] : leading).push_back(std::move(m));
    }
    PylonSession merged = ours;
    merged.messages = std::move(leading);
    merged.messages.reserve(merged.messages.size() + ours.messages.size());
    for (const PylonMessage& m : ours.messages) {
        merged.messages.push_back(m);
        if (auto after = following.find(m.id); after != following.end()) {
            std::move(after->second.begin(), after->second.end(), std::back_inserter(merged.messages));
            following.erase(after);
        }
    }
    merged.revision = std::max(ours.revision, theirs.revision + 1);
    merged.generation = std::max(ours.generation, theirs.generation);
    merged.updatedAt = std::max(ours.updatedAt, theirs.updatedAt);
    return merged;
}

// A session file's text decoded whole: the session, else why not, and the messages left out.
struct DecodedText {
    std::optional<PylonSession> session;
    std::string reason;
    std::vector<std::string> skipped;
};

// With `release`, the bytes (which `bytes` views) are let go once parsed, before the session is decoded.
// A long conversation is held once at a time: as its bytes, as their tree, then as the session; its longest
// text, decoded in the bytes, is never held twice.
DecodedText decodeText(std::string bytes) {
    DecodedText decoded;
    loose::ParseOutcome parsed = loose::parseCheckedTaking(std::move(bytes));
    if (!parsed.value) {
        decoded.reason = parsed.tooDeep ? "nested too deeply" : "not JSON";
        return decoded;
    }
    try {
        decoded.session = decodePylonSession(std::move(*parsed.value), &decoded.skipped);
    } catch (const DecodeError& error) {
        decoded.reason = error.what();
    }
    return decoded;
}

// At most this many reasons of messages left out go into one line.
constexpr size_t kReasonsPerNotice = 3;

std::string unreadableNotice(const std::string& fileName, const std::string& reason) {
    return "会话文件 " + fileName + " 无法读取（" + reason + "），该会话不显示；文件保留不动";
}

std::string partialNotice(const std::string& fileName, const std::vector<std::string>& skipped) {
    std::string reasons;
    for (size_t i = 0; i < skipped.size() && i < kReasonsPerNotice; ++i)
        reasons += (i ? "；" : "") + skipped[i];
    if (skipped.size() > kReasonsPerNotice) reasons += "；…";
    return "会话文件 " + fileName + " 中有 " + std::to_string(skipped.size()) + " 条消息无法读取（" +
           reasons + "），已跳过，其余消息照常加载；改写该文件前原文件另存为 " + fileName + ".bak.<时间>";
}

// Below this many files one thread reads them faster than several start.
constexpr size_t kFilesPerLoadThread = 256;
constexpr unsigned kMaxLoadThreads = 8;
// A load of at least this many files gives its scratch memory back to the system when it is done.
constexpr size_t kFilesForTrim = 1024;
// How much lower than the process the threads run that index the cached sessions' files.
constexpr int kIndexNice = 10;
// Up to this many bytes of a session's text a load takes all its grams, repeats included (the index skips
// them), rather than gathering each once first.
constexpr size_t kAllGramsUpTo = 64 * 1024;
// Below this many files reading them all costs less than keeping the summary cache.
constexpr size_t kFilesForSummaryCache = 256;

// The processors this process may run on (a container or taskset may allow fewer than the machine has).
unsigned usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// How many threads read `files` files.
unsigned loadThreads(size_t files) {
    return std::min<unsigned>(
        {usableProcessors(), kMaxLoadThreads, static_cast<unsigned>(files / kFilesPerLoadThread + 1)});
}

// Runs `work(thread, begin, end)` on `threads` threads, each over one run of consecutive items of `count`
// (neighbouring entries then share a thread's allocator pages); thread 0 is the caller.
template <typename Work> void inParallel(unsigned threads, size_t count, Work&& work) {
    auto bound = [&](unsigned t) { return count * t / threads; };
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads; ++t)
        pool.emplace_back([&work, t, from = bound(t), to = bound(t + 1)] { work(t, from, to); });
    work(0u, size_t{0}, bound(1));
}

// The same where the runs need not be one per thread: each thread takes the next run of kRunLength items
// until none is left, so that a thread the machine holds back leaves its share to the others.
constexpr size_t kRunLength = 256;
template <typename Work> void inParallelRuns(unsigned threads, size_t count, Work&& work) {
    std::atomic<size_t> next{0};
    auto take = [&](unsigned t) {
        for (size_t from; (from = next.fetch_add(kRunLength)) < count;)
            work(t, from, std::min(count, from + kRunLength));
    };
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads; ++t)
        pool.emplace_back([&take, t] { take(t); });
    take(0u);
}

} // namespace

std::string SessionStore::StoreError::description() const {
    return kind == Kind::conflict ? "Session revision conflict" : "Session not found";
}

SessionStore::SessionStore(std::optional<Path> baseDirectory, std::shared_ptr<FileSystem> fileSystem,
                           Loading loading)
    : fs_(fileSystem ? std::move(fileSystem) : makePosixFileSystem()),
      sessionsDirectory_((baseDirectory ? *baseDirectory : Paths::dataRoot()) / "sessions") {
    (void)fs_->createDirectories(sessionsDirectory_);
    if (loading == Loading::now) {
        loadState_ = LoadState::loading;
        indexAll({}, false);
    }
}

void SessionStore::loadInBackground() {
    std::lock_guard lock(mutex_);
    if (loadState_ != LoadState::pending) return;
    loadState_ = LoadState::loading;
    loader_ = std::jthread([this](std::stop_token stop) { indexAll(stop, true); });
}

bool SessionStore::loaded() const {
    std::lock_guard lock(mutex_);
    return loadState_ == LoadState::done;
}

std::unique_lock<std::mutex> SessionStore::lockLoaded() const {
    std::unique_lock lock(mutex_);
    if (loadState_ == LoadState::done) return lock;
    if (loadState_ == LoadState::pending) {
        // Asked before the load was started: this caller loads, the others wait for it.
        loadState_ = LoadState::loading;
        lock.unlock();
        indexAll({}, false);
        lock.lock();
        return lock;
    }
    loadedSignal_.wait_for(lock, kLoadWait, [this] { return loadState_ == LoadState::done; });
    return lock;
}

bool SessionStore::NewestFirst::operator()(const Entry* a, const Entry* b) const {
    if (a->summary->updatedAt != b->summary->updatedAt) return a->summary->updatedAt > b->summary->updatedAt;
    return a->summary->id < b->summary->id;
}

SessionStore::Entry SessionStore::indexEntry(SessionDigest digest,
                                             std::vector<SessionSearchIndex::Gram>& grams) {
    // The folded messages are not kept: their grams tell which files a search must read. A long session's
    // are each taken once, as a single session's are.
    if (digest.summary.title.size() + digest.searchText.size() > kAllGramsUpTo) {
        Indexed indexed = indexEntry(std::move(digest));
        grams.insert(grams.end(), indexed.grams.begin(), indexed.grams.end());
        return std::move(indexed.entry);
    }
    std::string foldedTitle = Text::lowercase(digest.summary.title);
    SessionSearchIndex::addGrams(foldedTitle, grams);
    SessionSearchIndex::addGrams(digest.searchText, grams);
    return entryOf(std::move(digest), std::move(foldedTitle));
}

SessionStore::Indexed SessionStore::indexEntry(SessionDigest digest) {
    // Each gram once: one session's, with repeats, would take four bytes a byte of its text.
    Indexed indexed;
    std::string foldedTitle = Text::lowercase(digest.summary.title);
    const std::string_view texts[] = {foldedTitle, digest.searchText};
    indexed.grams = SessionSearchIndex::distinctGrams(texts);
    indexed.entry = entryOf(std::move(digest), std::move(foldedTitle));
    return indexed;
}

SessionStore::Entry SessionStore::entryOf(SessionDigest digest, std::string foldedTitle) {
    // Freed before the entry's own allocations, which can then take its place instead of leaving a hole.
    std::string().swap(digest.searchText);
    Entry e;
    e.summary = std::make_shared<const PylonSession>(std::move(digest.summary));
    e.folder = NativeSessionReader::normalizePath(e.summary->cwd);
    e.foldedTitle = std::move(foldedTitle);
    return e;
}

SessionStore::Indexed SessionStore::entryFromFile(Loaded loaded) {
    Indexed indexed = indexEntry(SessionDigest::of(loaded.session));
    Entry& e = indexed.entry;
    e.fileName = std::move(loaded.fileName);
    e.stamp = loaded.stamp;
    e.partial = loaded.partial;
    // No path is built from an unsafe id, so its file is never read again: memory is the copy.
    if (!NativeSessionReader::isSafeSessionID(loaded.session.id))
        e.held = std::make_shared<PylonSession>(std::move(loaded.session));
    return indexed;
}

std::optional<SessionStore::Entry> SessionStore::readEntry(const std::string& fileName, std::string& buffer,
                                                           std::vector<SessionSearchIndex::Gram>& grams,
                                                           std::string* notice, bool messageGrams) const {
    auto stamp = fs_->readStamped(sessionsDirectory_ / fileName, buffer);
    if (!stamp) {
        // Gone since it was listed: nothing to say.
        if (notice && stamp.status().code() != Status::Code::notFound)
            *notice = unreadableNotice(fileName, stamp.status().message());
        return std::nullopt;
    }
    const std::string_view bytes = buffer;
    std::optional<SessionDigest> digest = SessionDigest::decode(bytes, messageGrams);
    if (!digest && !notice) return std::nullopt;
    const bool partial = digest && digest->skippedMessages > 0;
    const bool unsafe = digest && !NativeSessionReader::isSafeSessionID(digest->summary.id);
    if (!digest || unsafe || (partial && notice)) {
        // The rare files are decoded in full, which also says what is wrong with them.
        DecodedText decoded = decodeText(std::string(bytes));
        if (notice && !decoded.session) *notice = unreadableNotice(fileName, decoded.reason);
        if (notice && !decoded.skipped.empty()) *notice = partialNotice(fileName, decoded.skipped);
        if (!digest || !decoded.session) return std::nullopt;
        if (unsafe) {
            // Held whole in memory (see entryFromFile).
            Indexed indexed = entryFromFile(Loaded{fileName, *stamp, std::move(*decoded.session), partial});
            grams.insert(grams.end(), indexed.grams.begin(), indexed.grams.end());
            return std::move(indexed.entry);
        }
    }
    Entry entry = indexEntry(std::move(*digest), grams);
    entry.fileName = fileName;
    entry.stamp = *stamp;
    entry.partial = partial;
    return entry;
}

std::optional<SessionStore::Loaded> SessionStore::loadFile(const std::string& fileName) const {
    std::string bytes;
    auto stamp = fs_->readStamped(sessionsDirectory_ / fileName, bytes);
    if (!stamp) return std::nullopt;
    DecodedText decoded = decodeText(std::move(bytes));
    // Not ours to repair: the file stays as it is and the session is not offered.
    if (!decoded.session) return std::nullopt;
    return Loaded{fileName, *stamp, std::move(*decoded.session), !decoded.skipped.empty()};
}

SessionStore::Entry SessionStore::entryFromRecord(SessionSummaryCache::Record record) {
    Entry e;
    e.summary = std::move(record.summary);
    // Its normalised folder and folded title come with its grams, after the list (see folderOf, titleOf).
    e.fileName = std::move(record.fileName);
    e.stamp = record.stamp;
    return e;
}

void SessionStore::indexAll(std::stop_token stop, bool listFirst) const {
    // The summary cache is read and checked while the folder is listed.
    FileBytes cacheFile;
    std::string_view cacheBytes;
    std::optional<std::vector<SessionSummaryCache::Located>> cache;
    std::jthread cacheReader([&] {
        auto bytes = fs_->readBytes(sessionsDirectory_ / std::string(SessionSummaryCache::kFileName));
        if (!bytes) return;
        cacheFile = std::move(bytes).value();
        cacheBytes = cacheFile.view();
        cache = SessionSummaryCache::locate(cacheBytes);
        // In name order, as the listing comes, so that the two are matched in one pass. The cache is
        // written in id order, which is name order for the store's own names: then no sort is needed.
        auto byName = [](const SessionSummaryCache::Located& a, const SessionSummaryCache::Located& b) {
            return a.fileName < b.fileName;
        };
        if (cache && !std::is_sorted(cache->begin(), cache->end(), byName))
            std::stable_sort(cache->begin(), cache->end(), byName);
    });
    // Watch before listing, so that nothing written meanwhile is missed.
    std::unique_ptr<DirectoryWatch> watch = DirectoryWatch::open(sessionsDirectory_);
    {
        std::lock_guard lock(mutex_);
        if (!watch_) watch_ = std::move(watch);
    }
    std::vector<std::string> names;
    if (auto listed = fs_->listDirectory(sessionsDirectory_)) {
        names = std::move(listed).value();
        std::erase_if(names, [](const std::string& name) { return !isSessionFileName(name); });
    }
    cacheReader.join();
    // A file whose stamp is still the one its record holds is taken from the cache (its record decoded by
    // the thread that checked it), its messages indexed once the sessions are listed; any other file is read
    // now (only its summary with `listFirst`, its messages then indexed as the cached ones).
    std::vector<const SessionSummaryCache::Located*> recordOf(names.size(), nullptr);
    if (cache) {
        auto record = cache->begin();
        for (size_t i = 0; i < names.size(); ++i) {
            while (record != cache->end() && record->fileName < names[i])
                ++record;
            if (record != cache->end() && record->fileName == names[i]) recordOf[i] = &*record;
        }
    }

    // Each entry comes ready in a node of the index's map, made on the loading thread, and so do its nodes
    // of the newest-first order and of the file names: the locked walk below then links nodes and
    // allocates nothing, where it used to make every node itself.
    using Node = std::map<std::string, Entry>::node_type;
    using OrderNode = std::set<const Entry*, NewestFirst>::node_type;
    using FileNode = std::map<std::string, std::string>::node_type;
    std::vector<Node> built(names.size());
    std::vector<OrderNode> orderNodes(names.size());
    std::vector<FileNode> fileNodes(listFirst ? 0 : names.size());
    std::vector<char> deferred(names.size(), 0); // listed now, grams still to come
    std::vector<char> fromCache(names.size(), 0);
    // Each thread indexes its run of files in a search index of its own, file i in its slot i - begin (a
    // file that does not decode or whose grams come later in a dead one); joined in order, slot i is file i
    // (with `listFirst` no file takes one here: every file's grams come later).
    const unsigned threads = loadThreads(names.size());
    std::vector<SessionSearchIndex> parts(threads);
    // The few files that cannot be read as they are, by thread; told in name order once the sessions are
    // listed.
    std::vector<std::vector<std::pair<size_t, std::string>>> noticesBy(threads);
    auto readRun = [&](unsigned thread, size_t begin, size_t end) {
        std::string buffer;                          // one per thread, grown to the largest file
        std::vector<SessionSearchIndex::Gram> grams; // the same, for the grams
        std::map<std::string, Entry> maker;
        std::set<const Entry*, NewestFirst> orderMaker;
        std::map<std::string, std::string> fileMaker;
        SessionSearchIndex& part = parts[thread];
        // Only a stamp is needed of a file the cache holds: the run's are taken in one pass over the folder.
        std::vector<Result<FileStamp>> stamps;
        if (cache && !cache->empty() && !stop.stop_requested())
            stamps = fs_->stampsIn(sessionsDirectory_, std::span(names).subspan(begin, end - begin));
        for (size_t i = begin; i < end; ++i) {
            grams.clear();
            std::optional<Entry> entry;
            if (!stop.stop_requested()) {
                if (const SessionSummaryCache::Located* record = recordOf[i];
                    record && i - begin < stamps.size()) {
                    const Result<FileStamp>& stamp = stamps[i - begin];
                    if (stamp && *stamp == record->stamp) {
                        SessionSummaryCache::Record full =
                            SessionSummaryCache::decodeAt(cacheBytes, record->at);
                        if (NativeSessionReader::isSafeSessionID(full.summary->id)) {
                            entry = entryFromRecord(std::move(full));
                            fromCache[i] = 1;
                        }
                    }
                }
                if (!entry) {
                    std::string notice;
                    entry = readEntry(names[i], buffer, grams, &notice, !listFirst);
                    if (!notice.empty()) noticesBy[thread].emplace_back(i, std::move(notice));
                }
            }
            deferred[i] = entry && (fromCache[i] || listFirst);
            if (!listFirst) {
                const SessionSearchIndex::Slot slot =
                    part.add(deferred[i] ? std::span<const SessionSearchIndex::Gram>()
                                         : std::span<const SessionSearchIndex::Gram>(grams));
                if (!entry || deferred[i]) part.remove(slot);
            }
            if (!entry) continue;
            std::string id = entry->summary->id;
            // A first load listed first names the files after the list (see filesLocked).
            if (!listFirst) fileNodes[i] = fileMaker.extract(fileMaker.emplace(names[i], id).first);
            built[i] = maker.extract(maker.emplace(std::move(id), std::move(*entry)).first);
            orderNodes[i] = orderMaker.extract(orderMaker.insert(&built[i].mapped()).first);
        }
    };
    // Listed first, no file has grams in this pass, so no slot is ever live and any thread may read any run.
    if (listFirst)
        inParallelRuns(threads, names.size(), readRun);
    else
        inParallel(threads, names.size(), readRun);
    // Every file was listed: a stop that comes later still leaves the cache written for the next start.
    const bool listedWhole = !stop.stop_requested();
    // The cache's records are all decoded or passed over: its mapping goes now, not after the grams.
    const bool hadCache = cache.has_value();
    const size_t cachedRecords = hadCache ? cache->size() : 0;
    recordOf = {};
    cache.reset();
    cacheFile = FileBytes();
    SessionSearchIndex loadedIndex;
    for (SessionSearchIndex& part : parts)
        loadedIndex.append(std::move(part));
    // The newest-first order of the new entries, sorted here on keys side by side rather than by walking
    // the order's tree for each: inserted in this order, each goes at the tree's end.
    struct OrderKey {
        Timestamp updatedAt;
        const std::string* id;
        size_t file;
        const Entry* entry; // where its node keeps it
    };
    std::vector<OrderKey> newestFirst;
    newestFirst.reserve(names.size());
    for (size_t i = 0; i < built.size(); ++i)
        if (!built[i].empty())
            newestFirst.push_back(
                {built[i].mapped().summary->updatedAt, &built[i].key(), i, &built[i].mapped()});
    auto sortKeys = [&newestFirst] {
        std::sort(newestFirst.begin(), newestFirst.end(), [](const OrderKey& a, const OrderKey& b) {
            if (a.updatedAt != b.updatedAt) return a.updatedAt > b.updatedAt;
            return *a.id < *b.id;
        });
    };
    // Sorted beside the locked walk below, which needs the order only at its end: the keys and the nodes'
    // ids it reads are not changed by the walk, which only links the nodes and moves what replaces an entry.
    std::jthread sorter;
    if (threads > 1)
        sorter = std::jthread(sortKeys);
    else
        sortKeys();
    std::vector<Pending> pending; // the sessions whose grams are still to come
    pending.reserve(names.size());
    size_t readAfresh = 0; // sessions read from their files that the cache could have held
    {
        std::lock_guard lock(mutex_);
        // Sessions changed while the load ran (it outlasted an operation's wait) are newer than their files.
        std::set<std::string> changedMeanwhile;
        for (const auto& [id, entry] : entries_)
            changedMeanwhile.insert(id);
        const SessionSearchIndex::Slot first = index_.append(std::move(loadedIndex));
        bySlot_.resize(index_.slotCount(), nullptr);
        std::vector<char> placedNew(built.size(), 0); // took a node of its own (not replacing one)
        const bool firstOrder = order_.empty();
        if (listFirst && entries_.empty() && idByFile_.empty()) filesMapped_ = false;
        bool replaced = false;
        // In name order, so that of two files holding one id the later name wins, as it always has.
        for (size_t i = 0; i < built.size(); ++i) {
            Node& node = built[i];
            const auto slot = static_cast<SessionSearchIndex::Slot>(first + i);
            if (node.empty() || changedMeanwhile.count(node.key())) {
                index_.remove(slot);
                continue;
            }
            // File names come sorted, and ids mostly as their names: the end is the place to look first.
            Entry* entry = &entries_.insert(entries_.end(), std::move(node))->second;
            if (!node.empty()) {
                entry = &placeLocked(std::move(node.mapped()));
                replaced = true;
            } else {
                placedNew[i] = 1;
                countLocked(entry->summary->agentID, +1);
                if (i < fileNodes.size() && !fileNodes[i].empty()) {
                    auto mapped = idByFile_.insert(idByFile_.end(), std::move(fileNodes[i]));
                    mapped->second = entry->summary->id;
                } else if (filesMapped_) {
                    idByFile_.emplace_hint(idByFile_.end(), *entry->fileName, entry->summary->id);
                }
            }
            if (entry->partial) partialFiles_.insert(*entry->fileName);
            if (deferred[i]) {
                if (!fromCache[i] && !entry->held) ++readAfresh;
                pending.push_back({entry->summary, &names[i], entry->stamp});
                continue;
            }
            if (!entry->held) ++readAfresh;
            entry->slot = slot;
            bySlot_[slot] = entry;
        }
        if (sorter.joinable()) sorter.join();
        for (const OrderKey& key : newestFirst)
            if (placedNew[key.file]) order_.insert(order_.end(), std::move(orderNodes[key.file]));
        compactIfWantedLocked();
        ordered_.clear();
        if (firstOrder && !replaced) {
            // The first list walks the order as an array: it is the sorted keys' already.
            ordered_.reserve(order_.size());
            for (const OrderKey& key : newestFirst)
                if (placedNew[key.file]) ordered_.push_back(key.entry);
        }
    }
    // The files' texts and the grams were scratch: their pages go back before anyone is told of the load,
    // or, when grams are still to come, once they are in.
    auto settle = [&] {
        {
            std::lock_guard lock(mutex_);
            index_.shrinkToFit();
        }
#if defined(__GLIBC__)
        if (names.size() >= kFilesForTrim) malloc_trim(0);
#endif
    };
    built.clear();
    if (pending.empty()) settle();
    std::vector<std::pair<size_t, std::string>> notices;
    for (auto& some : noticesBy)
        std::move(some.begin(), some.end(), std::back_inserter(notices));
    std::sort(notices.begin(), notices.end());
    // Said before the load is announced, so that they come before anything an operation then logs.
    tellLoadNotices(notices);
    {
        std::lock_guard lock(mutex_);
        loadState_ = LoadState::done;
        indexed_ = pending.empty();
    }
    loadedSignal_.notify_all();
    // Litter (never a session file), so it waits until the sessions are listed.
    removeInterruptedWrites(*fs_, sessionsDirectory_);
    if (!pending.empty()) {
        indexPending(stop, pending);
        settle();
    }
    // The cache is written again unless it held every session as its file is (files that do not decode
    // have no record).
    const bool cacheCurrent = hadCache && readAfresh == 0 && cachedRecords == pending.size();
    if (!cacheCurrent && names.size() >= kFilesForSummaryCache && listedWhole) writeSummaryCache();
}

void SessionStore::indexPending(std::stop_token stop, const std::vector<Pending>& pending) const {
    const unsigned threads = loadThreads(pending.size());
    std::vector<SessionSearchIndex> parts(threads);
    // Their files were told of when they were listed (those of the cache have no messages left out).
    std::vector<char> partial(pending.size(), 0);
    // The folders and folded titles the entries were listed without.
    std::vector<std::string> folders(pending.size());
    std::vector<std::string> titles(pending.size());
    inParallel(threads, pending.size(), [&](unsigned thread, size_t begin, size_t end) {
        // The sessions are listed by now: what the gateway serves meanwhile comes first. A nice value is a
        // thread's own on Linux; the calling thread (thread 0, maybe an operation's or the app's) keeps its.
        if (thread != 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kIndexNice);
        std::string buffer;
        std::vector<SessionSearchIndex::Gram> grams;
        SessionSearchIndex& part = parts[thread];
        for (size_t k = begin; k < end; ++k) {
            grams.clear();
            std::optional<Entry> entry;
            if (!stop.stop_requested()) entry = readEntry(*pending[k].fileName, buffer, grams);
            // Only the bytes the cache described: a file changed since is indexed again when it is next seen.
            const bool same =
                entry && entry->summary->id == pending[k].summary->id && entry->stamp == pending[k].stamp;
            const SessionSearchIndex::Slot slot =
                part.add(same ? std::span<const SessionSearchIndex::Gram>(grams)
                              : std::span<const SessionSearchIndex::Gram>());
            if (!same) part.remove(slot);
            partial[k] = same && entry->partial;
            if (same) {
                folders[k] = std::move(entry->folder);
                titles[k] = std::move(entry->foldedTitle);
            }
        }
    });
    if (stop.stop_requested()) return;
    SessionSearchIndex loadedIndex;
    for (SessionSearchIndex& part : parts)
        loadedIndex.append(std::move(part));
    std::vector<std::string> unindexed;
    {
        std::lock_guard lock(mutex_);
        const SessionSearchIndex::Slot first = index_.append(std::move(loadedIndex));
        bySlot_.resize(index_.slotCount(), nullptr);
        for (size_t k = 0; k < pending.size(); ++k) {
            const auto slot = static_cast<SessionSearchIndex::Slot>(first + k);
            auto it = entries_.find(pending[k].summary->id);
            // A session changed meanwhile was indexed by its change.
            if (it == entries_.end() || it->second.slot != SessionSearchIndex::kNoSlot ||
                it->second.fileName != *pending[k].fileName || it->second.stamp != pending[k].stamp) {
                index_.remove(slot);
                continue;
            }
            if (!index_.isLive(slot)) {
                unindexed.push_back(pending[k].summary->id);
                continue;
            }
            it->second.slot = slot;
            bySlot_[slot] = &it->second;
            it->second.folder = std::move(folders[k]);
            it->second.foldedTitle = std::move(titles[k]);
            if (partial[k]) partialFiles_.insert(*pending[k].fileName);
        }
        // The few whose files changed between the two reads: indexed as what they hold now.
        for (const std::string& id : unindexed) {
            auto it = entries_.find(id);
            if (it == entries_.end() || it->second.slot != SessionSearchIndex::kNoSlot) continue;
            const std::string fileName = *it->second.fileName;
            std::string buffer;
            Indexed indexed;
            std::optional<Entry> fresh = readEntry(fileName, buffer, indexed.grams);
            std::optional<Indexed> now;
            if (fresh) {
                indexed.entry = std::move(*fresh);
                now = std::move(indexed);
            }
            applyFileLocked(fileName, std::move(now));
            // Still listed without grams (its folder is away): its title at least is found.
            it = entries_.find(id);
            if (it != entries_.end() && it->second.slot == SessionSearchIndex::kNoSlot) {
                std::vector<SessionSearchIndex::Gram> grams;
                std::string scratch;
                SessionSearchIndex::addGrams(titleOf(it->second, scratch), grams);
                indexGramsLocked(it->second, grams);
            }
        }
        compactIfWantedLocked();
        (void)filesLocked();
        indexed_ = true;
    }
    indexedSignal_.notify_all();
}

void SessionStore::tellLoadNotices(const std::vector<std::pair<size_t, std::string>>& notices) const {
    LoadNoticeSink sink;
    {
        std::lock_guard lock(mutex_);
        sink = onLoadNotice_;
    }
    if (!sink) return;
    for (const auto& notice : notices)
        sink(notice.second);
}

void SessionStore::writeSummaryCache() const {
    std::vector<SessionSummaryCache::Record> records;
    {
        std::lock_guard lock(mutex_);
        records.reserve(entries_.size());
        // Only what a file holds as it is: a session held in memory is read from its file at the next start,
        // and so is one whose file had messages left out, so that the next load knows it before any write.
        for (const auto& [id, entry] : entries_)
            if (entry.fileName && !entry.held && !partialFiles_.count(*entry.fileName))
                records.push_back({*entry.fileName, entry.stamp, entry.summary});
    }
    (void)fs_->writeFileAtomic(sessionsDirectory_ / std::string(SessionSummaryCache::kFileName),
                               SessionSummaryCache::encode(records), kSessionFileMode);
}

void SessionStore::installLocked(Entry entry, std::span<const SessionSearchIndex::Gram> grams) const {
    indexGramsLocked(placeLocked(std::move(entry)), grams);
}

SessionStore::Entry& SessionStore::placeLocked(Entry entry) const {
    const std::string id = entry.summary->id;
    auto it = entries_.find(id);
    if (it == entries_.end()) {
        it = entries_.emplace(id, std::move(entry)).first;
    } else {
        dropSlotLocked(it->second);
        order_.erase(&it->second);
        ordered_.clear();
        countLocked(it->second.summary->agentID, -1);
        const std::optional<std::string>& oldFile = it->second.fileName;
        if (oldFile && oldFile != entry.fileName) {
            auto& files = filesLocked();
            auto mapped = files.find(*oldFile);
            if (mapped != files.end() && mapped->second == id) files.erase(mapped);
        }
        it->second = std::move(entry);
    }
    order_.insert(&it->second);
    ordered_.clear();
    countLocked(it->second.summary->agentID, +1);
    if (it->second.fileName) filesLocked()[*it->second.fileName] = id;
    return it->second;
}

void SessionStore::indexGramsLocked(Entry& entry, std::span<const SessionSearchIndex::Gram> grams) const {
    dropSlotLocked(entry);
    entry.slot = index_.add(grams);
    bySlot_.push_back(&entry);
    compactIfWantedLocked();
}

void SessionStore::compactIfWantedLocked() const {
    if (!index_.wantsCompaction()) return;
    const std::vector<SessionSearchIndex::Slot> renumbered = index_.compact();
    std::vector<Entry*> moved(index_.slotCount(), nullptr);
    std::vector<Entry*> owners; // each once: found at its first slot
    for (size_t slot = 0; slot < renumbered.size(); ++slot) {
        if (renumbered[slot] == SessionSearchIndex::kNoSlot) continue;
        Entry* owner = bySlot_[slot];
        moved[renumbered[slot]] = owner;
        if (owner->slot == slot) owners.push_back(owner);
    }
    for (Entry* owner : owners) {
        owner->slot = renumbered[owner->slot];
        for (SessionSearchIndex::Slot& slot : owner->appended)
            slot = renumbered[slot];
    }
    bySlot_ = std::move(moved);
}

void SessionStore::dropSlotLocked(Entry& entry) const {
    for (SessionSearchIndex::Slot slot : entry.appended) {
        index_.remove(slot);
        bySlot_[slot] = nullptr;
    }
    entry.appended.clear();
    if (entry.slot == SessionSearchIndex::kNoSlot) return;
    index_.remove(entry.slot);
    bySlot_[entry.slot] = nullptr;
    entry.slot = SessionSearchIndex::kNoSlot;
}

void SessionStore::countLocked(const std::string& agentID, int64_t change) const {
    auto [it, added] = countByAgent_.try_emplace(agentID, 0);
    if ((it->second += change) == 0) countByAgent_.erase(it);
}

void SessionStore::eraseLocked(std::map<std::string, Entry>::iterator it) const {
    dropSlotLocked(it->second);
    order_.erase(&it->second);
    ordered_.clear();
    countLocked(it->second.summary->agentID, -1);
    if (const std::optional<std::string>& file = it->second.fileName) {
        auto& files = filesLocked();
        auto mapped = files.find(*file);
        if (mapped != files.end() && mapped->second == it->first) files.erase(mapped);
    }
    entries_.erase(it);
}

const std::string& SessionStore::folderOf(const Entry& entry, std::string& scratch) {
    if (!entry.folder.empty() || entry.summary->cwd.empty()) return entry.folder;
    scratch = NativeSessionReader::normalizePath(entry.summary->cwd);
    return scratch;
}

std::string_view SessionStore::titleOf(const Entry& entry, std::string& scratch) {
    if (!entry.foldedTitle.empty() || entry.summary->title.empty()) return entry.foldedTitle;
    scratch = Text::lowercase(entry.summary->title);
    return scratch;
}

std::map<std::string, std::string>& SessionStore::filesLocked() const {
    if (!filesMapped_) {
        for (const auto& [id, entry] : entries_)
            if (entry.fileName) idByFile_.emplace_hint(idByFile_.end(), *entry.fileName, id);
        filesMapped_ = true;
    }
    return idByFile_;
}

void SessionStore::catchUpLocked() const {
    if (!watch_) return;
    DirectoryWatch::Changes changes = watch_->poll();
    if (changes.overflowed) {
        watch_ = DirectoryWatch::open(sessionsDirectory_);
        rescanLocked();
        return;
    }
    std::sort(changes.names.begin(), changes.names.end());
    changes.names.erase(std::unique(changes.names.begin(), changes.names.end()), changes.names.end());
    for (const std::string& name : changes.names)
        if (isSessionFileName(name)) recheckFileLocked(name);
}

void SessionStore::rescanLocked() const {
    auto listed = fs_->listDirectory(sessionsDirectory_);
    if (!listed) return; // the folder is away, not emptied: keep what is known until it is back
    std::vector<std::string> names;
    for (const auto& [file, id] : filesLocked())
        names.push_back(file);
    for (const std::string& name : *listed)
        if (isSessionFileName(name)) names.push_back(name);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::string& name : names)
        recheckFileLocked(name);
}

void SessionStore::recheckFileLocked(const std::string& fileName) const {
    const auto& files = filesLocked();
    auto known = files.find(fileName);
    if (known != files.end()) {
        const Entry& entry = entries_.at(known->second);
        if (entry.held) return; // memory is ahead of this file until it is written
        auto stamp = fs_->stamp(sessionsDirectory_ / fileName);
        if (stamp && *stamp == entry.stamp) return;
    }
    std::string buffer;
    Indexed indexed;
    std::optional<Entry> entry = readEntry(fileName, buffer, indexed.grams);
    if (!entry) return applyFileLocked(fileName, std::nullopt);
    indexed.entry = std::move(*entry);
    applyFileLocked(fileName, std::move(indexed));
}

void SessionStore::applyFileLocked(const std::string& fileName, std::optional<Indexed> loaded) const {
    if (!loaded && !fs_->isDirectory(sessionsDirectory_)) return; // the folder is away, not emptied
    // What the file holds now, whether or not it is indexed: a write over it must first keep its bytes.
    if (loaded && loaded->entry.partial)
        partialFiles_.insert(fileName);
    else
        partialFiles_.erase(fileName);
    if (auto known = filesLocked().find(fileName); known != filesLocked().end()) {
        auto it = entries_.find(known->second);
        if (!it->second.held && (!loaded || loaded->entry.summary->id != it->first)) eraseLocked(it);
    }
    if (!loaded) return;
    const std::string id = loaded->entry.summary->id;
    if (auto it = entries_.find(id); it != entries_.end()) {
        const Entry& current = it->second;
        // Memory is ahead, or the session's own file holds it: a stray copy under another name loses.
        if (current.held) return;
        if (current.fileName && *current.fileName != fileName && *current.fileName == id + ".json") return;
    } else if (behind_.count(id)) {
        return; // removed here; the removal of its file is still to be retried
    }
    installLocked(std::move(*loaded));
}

const std::vector<const SessionStore::Entry*>& SessionStore::orderedLocked() const {
    if (ordered_.size() != order_.size()) ordered_.assign(order_.begin(), order_.end());
    return ordered_;
}

SessionStore::Entry* SessionStore::findLocked(const std::string& id) const {
    catchUpLocked();
    auto it = entries_.find(id);
    if (it == entries_.end()) return nullptr;
    if (!watch_ && !it->second.held && it->second.fileName) {
        recheckFileLocked(*it->second.fileName);
        it = entries_.find(id);
        if (it == entries_.end()) return nullptr;
    }
    return &it->second;
}

std::optional<PylonSession> SessionStore::openLocked(const std::string& id, bool taking) const {
    Entry* entry = findLocked(id);
    if (!entry) return std::nullopt;
    if (entry->held) return *entry->held;
    if (!entry->fileName) return std::nullopt;
    const std::string fileName = *entry->fileName;
    if (entry->written) {
        // Still what the file holds unless another process wrote it since (its notice may not be in yet).
        auto stamp = fs_->stamp(sessionsDirectory_ / fileName);
        if (stamp && *stamp == entry->stamp) {
            if (!taking) return *entry->written;
            std::shared_ptr<PylonSession> kept = std::move(entry->written);
            if (kept.use_count() > 1) return *kept;
            // The last holder let go: its reads of the session happen before the move.
            std::atomic_thread_fence(std::memory_order_acquire);
            return std::move(*kept);
        }
        entry->written.reset();
    }
    std::optional<Loaded> loaded = loadFile(fileName);
    if (loaded && loaded->stamp == entry->stamp && loaded->session.id == id) {
        // The file keeps whole seconds; the index keeps the order this process saw.
        loaded->session.createdAt = entry->summary->createdAt;
        loaded->session.updatedAt = entry->summary->updatedAt;
        // A change reads only what it writes back; a reader keeps it for the change that tends to follow.
        if (taking || partialFiles_.count(fileName) || !fitsKept(loaded->session))
            return std::move(loaded->session);
        auto kept = std::make_shared<PylonSession>(std::move(loaded->session));
        keepWrittenLocked(*entry, kept);
        return *kept;
    }
    if (!loaded && entry->summary->messageCount() == 0 && !fs_->isDirectory(sessionsDirectory_)) {
        // The folder is away; a session without messages is whole in its summary.
        PylonSession whole = *entry->summary;
        whole.summaryMessageCount.reset();
        whole.summaryFirstUserMarksRoom = false;
        return whole;
    }
    // Changed since it was indexed: index what it holds now.
    std::optional<PylonSession> session;
    if (loaded && loaded->session.id == id) session = loaded->session;
    applyFileLocked(fileName,
                    loaded ? std::optional<Indexed>(entryFromFile(std::move(*loaded))) : std::nullopt);
    return session;
}

std::shared_ptr<const PylonSession> SessionStore::commitLocked(PylonSession session, Save save) {
    Indexed indexed = indexEntry(SessionDigest::of(session));
    return commitLocked(std::move(session), std::move(indexed), save);
}

bool SessionStore::canAddGramsLocked(const std::string& id) const {
    auto it = entries_.find(id);
    return it != entries_.end() && it->second.slot != SessionSearchIndex::kNoSlot &&
           it->second.appended.size() < kMaxAppendedSlots;
}

std::vector<SessionSearchIndex::Gram>
SessionStore::foldedGrams(std::initializer_list<std::string_view> texts) {
    return SessionSearchIndex::distinctGrams(std::span<const std::string_view>(texts.begin(), texts.size()),
                                             &Text::lowercase);
}

std::shared_ptr<const PylonSession>
SessionStore::commitAddingLocked(PylonSession changed, std::vector<SessionSearchIndex::Gram> added,
                                 Save save) {
    if (!canAddGramsLocked(changed.id)) return commitLocked(std::move(changed), save);
    auto whole = std::make_shared<PylonSession>(std::move(changed));
    const PylonSession& session = *whole;
    Entry& old = entries_.at(session.id);
    Entry entry;
    entry.summary = std::make_shared<const PylonSession>(summaryOf(session));
    entry.folder = NativeSessionReader::normalizePath(session.cwd);
    entry.foldedTitle = Text::lowercase(session.title);
    if (fileFor(session.id))
        entry.fileName = session.id + ".json";
    else
        entry.held = whole;
    // The version of the file the change was made from, which its write must find there.
    entry.stamp = old.stamp;
    // The grams move with the entry, which takes the same node of the map.
    entry.slot = std::exchange(old.slot, SessionSearchIndex::kNoSlot);
    entry.appended = std::move(old.appended);
    old.appended.clear();
    if (!added.empty()) {
        const SessionSearchIndex::Slot first = index_.add(added);
        bySlot_.resize(index_.slotCount(), nullptr);
        entry.appended.push_back(first);
    }
    Entry& placed = placeLocked(std::move(entry));
    bySlot_[placed.slot] = &placed;
    for (SessionSearchIndex::Slot slot : placed.appended)
        bySlot_[slot] = &placed;
    compactIfWantedLocked();
    saveLocked(session.id, whole, save);
    return whole;
}

std::shared_ptr<const PylonSession> SessionStore::commitLocked(PylonSession changed, Indexed indexed,
                                                               Save save) {
    auto whole = std::make_shared<PylonSession>(std::move(changed));
    if (fileFor(whole->id))
        indexed.entry.fileName = whole->id + ".json";
    else
        indexed.entry.held = whole;
    // The version of the file the change was made from, which its write must find there.
    if (auto known = entries_.find(whole->id); known != entries_.end())
        indexed.entry.stamp = known->second.stamp;
    installLocked(std::move(indexed));
    saveLocked(whole->id, whole, save);
    return whole;
}

std::optional<Path> SessionStore::fileFor(const std::string& id) const {
    if (!NativeSessionReader::isSafeSessionID(id)) return std::nullopt;
    return sessionsDirectory_ / (id + ".json");
}

Status SessionStore::syncFileLocked(const std::string& id, std::shared_ptr<PylonSession> whole) {
    auto file = fileFor(id);
    if (!file) return Status::success();
    const std::string fileName = id + ".json";
    auto it = entries_.find(id);
    if (it == entries_.end()) {
        Status removed = fs_->removeFile(*file);
        if (removed.ok() || removed.code() == Status::Code::notFound) partialFiles_.erase(fileName);
        return removed.code() == Status::Code::notFound ? Status::success() : removed;
    }
    Entry& entry = it->second;
    const PylonSession* data = whole ? whole.get() : entry.held.get();
    if (!data) return Status::success(); // the file already holds it
    // The file's bytes copied beside it before this write replaces them; else why not (the session then
    // stays held, the file as it is).
    auto keepAside = [&](const char* what) -> std::optional<Status> {
        auto kept =
            keepDamagedFileAside(*fs_, *file, Dates::unixWholeSeconds(Dates::now()), kSessionFileMode);
        if (kept) return std::nullopt;
        if (whole && !entry.held) entry.held = whole;
        return Status::error(kept.status().code(),
                             "write " + file->string() + ": " + what +
                                 " could not be saved aside first: " + kept.status().message());
    };
    if (partialFiles_.count(fileName)) {
        // The messages the store could not read would go with this write: their bytes are kept first.
        if (auto refused = keepAside("its unreadable messages")) return *refused;
        partialFiles_.erase(fileName);
    }
    // Written from the session itself, straight to the file: a tree and its dump would copy each long text
    // twice more, and even its escaped form alone would be a second copy of a long reply.
    auto write = [&](const FileSystem::ByteSink& sink) {
        JsonPrettyWriter writer(sink, kSessionWriteChunk);
        writePylonSession(writer, *data);
        return writer.finish();
    };
    // Written over the version the change was made from: one another program put there meanwhile is read
    // and the change merged over it, never written over unseen.
    std::optional<FileStamp> base;
    if (entry.stamp != FileStamp{}) base = entry.stamp;
    Result<FileStamp> written = fs_->writeStreamOver(*file, base, write, kSessionFileMode);
    std::shared_ptr<PylonSession> merged;
    for (int attempt = 0; !written && written.status().code() == Status::Code::changed; ++attempt) {
        std::optional<Loaded> theirs = attempt < kMergeAttempts ? loadFile(fileName) : std::nullopt;
        if (!theirs || theirs->session.id != id || theirs->partial) {
            // Not a version of this session that can be merged: its bytes are kept beside it first (a
            // folder in its place is no version: the write fails on it, as it must).
            if (!fs_->isDirectory(*file))
                if (auto refused = keepAside("another program's version")) return *refused;
            written = fs_->writeStreamStamped(*file, write, kSessionFileMode);
            break;
        }
        merged = std::make_shared<PylonSession>(mergedOver(std::move(theirs->session), *data));
        data = merged.get();
        written = fs_->writeStreamOver(*file, theirs->stamp, write, kSessionFileMode);
    }
    if (!written && written.status().code() != Status::Code::changed &&
        !fs_->isDirectory(sessionsDirectory_)) {
        // The folder was removed while we run, and its files with it; put it back once before giving up.
        (void)fs_->createDirectories(sessionsDirectory_);
        written = fs_->writeStreamStamped(*file, write, kSessionFileMode);
    }
    if (written && !watch_) watch_ = DirectoryWatch::open(sessionsDirectory_);
    if (!written) {
        if (whole && !entry.held) entry.held = whole;
        return written.status();
    }
    if (entry.fileName != fileName) {
        auto& files = filesLocked();
        if (entry.fileName) {
            auto mapped = files.find(*entry.fileName);
            if (mapped != files.end() && mapped->second == id) files.erase(mapped);
        }
        files[fileName] = id;
        entry.fileName = fileName;
    }
    // The written file's own stamp: a file put in its place since does not match it, so the next change
    // reads what that holds instead of writing this copy over it.
    entry.stamp = *written;
    if (entry.stamp != FileStamp{} && !merged) {
        if (!whole) whole = entry.held;
        keepWrittenLocked(entry, std::move(whole));
    }
    entry.held.reset();
    // The index takes what the file now holds, the other program's messages included.
    if (merged)
        applyFileLocked(fileName, entryFromFile(Loaded{fileName, *written, std::move(*merged), false}));
    return Status::success();
}

bool SessionStore::fitsKept(const PylonSession& session) {
    size_t bytes = 0;
    for (const PylonMessage& m : session.messages)
        bytes += m.content.size() + (m.reasoning ? m.reasoning->size() : 0);
    return bytes <= kKeptWrittenBytes;
}

void SessionStore::keepWrittenLocked(Entry& entry, std::shared_ptr<PylonSession> session) const {
    const std::string id = session->id;
    keptWritten_.erase(std::remove(keptWritten_.begin(), keptWritten_.end(), id), keptWritten_.end());
    if (!fitsKept(*session)) {
        entry.written.reset();
        return;
    }
    entry.written = std::move(session);
    keptWritten_.push_back(id);
    while (keptWritten_.size() > kKeptWritten) {
        if (auto it = entries_.find(keptWritten_.front()); it != entries_.end()) it->second.written.reset();
        keptWritten_.erase(keptWritten_.begin());
    }
}

void SessionStore::saveLocked(const std::string& id, std::shared_ptr<PylonSession> whole, Save save) {
    if (save == Save::atFlush && whole && fileFor(id)) {
        if (auto it = entries_.find(id); it != entries_.end()) {
            it->second.held = std::move(whole);
            // Not a failure: a write still to come, which fileStatus does not report.
            behind_.try_emplace(id, Status::success());
            return;
        }
    }
    // Files left behind by earlier failures go first, so one change that succeeds catches them all up.
    for (auto it = behind_.begin(); it != behind_.end();) {
        if (it->first != id && syncFileLocked(it->first).ok())
            it = behind_.erase(it);
        else
            ++it;
    }
    Status written = syncFileLocked(id, std::move(whole));
    if (written.ok()) {
        behind_.erase(id);
        return;
    }
    behind_.insert_or_assign(id, written);
    unreported_.push_back(std::move(written));
}

SessionStore::FailureReport::~FailureReport() {
    std::vector<Status> failures;
    WriteErrorSink sink;
    {
        std::lock_guard lock(store.mutex_);
        failures.swap(store.unreported_);
        sink = store.onWriteError_;
    }
    if (sink)
        for (const Status& failure : failures)
            sink(failure);
}

void SessionStore::setOnWriteError(WriteErrorSink sink) {
    std::lock_guard lock(mutex_);
    onWriteError_ = std::move(sink);
}

void SessionStore::setOnLoadNotice(LoadNoticeSink sink) {
    std::lock_guard lock(mutex_);
    onLoadNotice_ = std::move(sink);
}

Status SessionStore::fileStatus(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = behind_.find(id);
    return it == behind_.end() ? Status::success() : it->second;
}

Status SessionStore::flush() {
    FailureReport report{*this};
    std::lock_guard lock(mutex_);
    Status first;
    for (auto it = behind_.begin(); it != behind_.end();) {
        Status written = syncFileLocked(it->first);
        if (written.ok()) {
            it = behind_.erase(it);
            continue;
        }
        it->second = written;
        if (first.ok()) first = written;
        unreported_.push_back(std::move(written));
        ++it;
    }
    return first;
}

SessionStore::~SessionStore() {
    if (loader_.joinable()) {
        loader_.request_stop();
        loader_.join();
    }
    (void)flush();
}

SessionStore::Outcome<SessionStore::Done>
SessionStore::checkVersions(const PylonSession& s, std::optional<int64_t> expectedRevision,
                            std::optional<int64_t> expectedGeneration) const {
    if ((expectedRevision && *expectedRevision != s.revision) ||
        (expectedGeneration && *expectedGeneration != s.generation))
        return StoreError::conflict(s.revision, s.generation);
    return Done{};
}

PylonSession SessionStore::create(const std::string& agentID, std::string_view cwd, const std::string& model,
                                  const std::string& provider, const std::string& title,
                                  bool expandLocalTilde) {
    PylonSession s;
    std::string folder = Text::trim(cwd);
    s.cwd = folder.empty() ? std::string() : (expandLocalTilde ? expandTilde(folder) : folder);
    s.id = Uuid::makeLower();
    s.agentID = agentID;
    s.title = title;
    s.model = model;
    s.provider = provider;
    s.createdAt = s.updatedAt = Dates::now();
    s.revision = 1;
    s.generation = 1;
    FailureReport report{*this};
    auto lock = lockLoaded();
    catchUpLocked();
    commitLocked(s);
    return s;
}

std::optional<PylonSession> SessionStore::get(const std::string& id) const {
    auto lock = lockLoaded();
    return openLocked(id);
}

std::shared_ptr<const PylonSession> SessionStore::shared(const std::string& id) const {
    auto lock = lockLoaded();
    const Entry* entry = findLocked(id);
    if (!entry) return nullptr;
    if (entry->held) return entry->held;
    if (entry->written && entry->fileName) {
        auto stamp = fs_->stamp(sessionsDirectory_ / *entry->fileName);
        if (stamp && *stamp == entry->stamp) return entry->written;
    }
    // Read as get() reads it, which keeps what fits as written: that one is then shared.
    std::optional<PylonSession> read = openLocked(id);
    if (!read) return nullptr;
    if (auto it = entries_.find(id); it != entries_.end() && it->second.written && !it->second.held)
        return it->second.written;
    return std::make_shared<const PylonSession>(std::move(*read));
}

SessionStore::ListPage SessionStore::list(const std::optional<std::string>& agentID,
                                          const std::optional<std::string>& cwdPrefix, int64_t limit,
                                          int64_t offset) const {
    SummaryPage shared = summaries(agentID, cwdPrefix, limit, offset);
    ListPage page;
    page.items.reserve(shared.items.size());
    for (const auto& summary : shared.items)
        page.items.push_back(*summary);
    page.total = shared.total;
    page.hasMore = shared.hasMore;
    return page;
}

SessionStore::SummaryPage SessionStore::summaries(const std::optional<std::string>& agentID,
                                                  const std::optional<std::string>& cwdPrefix, int64_t limit,
                                                  int64_t offset) const {
    std::string prefix = cwdPrefix ? NativeSessionReader::normalizePath(*cwdPrefix) : std::string();
    bool anyAgent = !agentID || agentID->empty();
    limit = std::max<int64_t>(limit, 1);
    offset = std::max<int64_t>(offset, 0);
    SummaryPage page;
    auto lock = lockLoaded();
    catchUpLocked();
    // Without a folder filter the total is known, so the walk stops at the end of the page.
    std::optional<int64_t> known;
    if (prefix.empty()) {
        if (anyAgent) {
            known = static_cast<int64_t>(entries_.size());
        } else {
            auto it = countByAgent_.find(*agentID);
            known = it == countByAgent_.end() ? 0 : it->second;
        }
    }
    const std::vector<const Entry*>& ordered = orderedLocked();
    page.items.reserve(static_cast<size_t>(std::min<int64_t>(limit, static_cast<int64_t>(ordered.size()))));
    int64_t count = 0;
    std::string scratch;
    for (const Entry* e : ordered) {
        if (known && count >= offset + limit) break;
        if (!anyAgent && e->summary->agentID != *agentID) continue;
        if (!prefix.empty() && !folderMatches(folderOf(*e, scratch), prefix)) continue;
        if (count >= offset && count - offset < limit) page.items.push_back(e->summary);
        ++count;
    }
    if (known) count = *known;
    page.total = count;
    page.hasMore = offset + limit < count;
    return page;
}

std::vector<SessionStore::SearchHit>
SessionStore::search(std::string_view query, const std::optional<std::string>& agentID, int64_t limit) const {
    std::string needle = Text::lowercase(Text::trim(query));
    if (needle.empty()) return {};
    bool anyAgent = !agentID || agentID->empty();
    std::vector<SearchHit> hits;
    std::vector<std::string> changed; // files found changed while reading them; indexed again at the end
    auto lock = lockLoaded();
    // Reading every file costs more than the rest of the index's build: wait for it.
    indexedSignal_.wait_for(lock, kLoadWait, [this] { return indexed_; });
    catchUpLocked();
    // Only the sessions whose grams hold all of the needle's can match: the index names them.
    std::vector<const Entry*> candidates;
    for (SessionSearchIndex::Slot slot : index_.candidates(needle)) {
        const Entry* e = bySlot_[slot];
        if (e && (anyAgent || e->summary->agentID == *agentID)) candidates.push_back(e);
    }
    if (!indexed_) {
        // Still without grams after the wait: each is read as a candidate, so nothing is missed.
        for (const auto& [id, e] : entries_)
            if (e.slot == SessionSearchIndex::kNoSlot && (anyAgent || e.summary->agentID == *agentID))
                candidates.push_back(&e);
    }
    std::sort(candidates.begin(), candidates.end(), NewestFirst{});
    // A session whose later texts have slots of their own can be named by several.
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (const Entry* e : candidates) {
        std::string scratch;
        const bool titleHit = containsBytes(titleOf(*e, scratch), needle);
        if (titleHit && e->summary->messageCount() == 0) {
            hits.push_back({*e->summary, e->summary->title});
        } else {
            // The messages give the snippet and confirm a hit on them: a match across two messages is none.
            std::optional<Loaded> loaded;
            if (!e->held && e->fileName) {
                loaded = loadFile(*e->fileName);
                if (!loaded || loaded->stamp != e->stamp) changed.push_back(*e->fileName);
                if (loaded && loaded->session.id != e->summary->id) loaded.reset();
            }
            const PylonSession* s = e->held ? &*e->held : (loaded ? &loaded->session : nullptr);
            if (!s) continue;
            if (titleHit) {
                const std::string& last = s->messages.empty() ? std::string() : s->messages.back().content;
                hits.push_back({*e->summary, Text::graphemePrefix(last, kTitleHitSnippetLength)});
            } else {
                for (auto m = s->messages.rbegin(); m != s->messages.rend(); ++m) {
                    if (Text::lowercase(m->content).find(needle) != std::string::npos) {
                        hits.push_back(
                            {summaryOf(*s), Text::graphemePrefix(m->content, kMessageSnippetLength)});
                        break;
                    }
                }
            }
        }
        if (static_cast<int64_t>(hits.size()) >= limit) break;
    }
    for (const std::string& fileName : changed)
        recheckFileLocked(fileName);
    return hits;
}

std::shared_ptr<const PylonSession> SessionStore::summary(const std::string& id) const {
    auto lock = lockLoaded();
    const Entry* e = findLocked(id);
    return e ? e->summary : nullptr;
}

SessionStore::Outcome<SessionStore::Versions> SessionStore::snapshot(const std::string& id) const {
    auto lock = lockLoaded();
    const Entry* e = findLocked(id);
    if (!e) return StoreError::notFound();
    return Versions{e->summary->revision, e->summary->generation};
}

SessionStore::Outcome<PylonSession> SessionStore::rename(const std::string& id, std::string_view title,
                                                         std::optional<int64_t> expectedRevision,
                                                         std::optional<int64_t> expectedGeneration) {
    FailureReport report{*this};
    auto lock = lockLoaded();
    std::optional<PylonSession> s = openLocked(id, /*taking=*/true);
    if (!s) return StoreError::notFound();
    if (auto check = checkVersions(*s, expectedRevision, expectedGeneration); !check) return check.error();
    s->title = Text::trim(title);
    s->updatedAt = Dates::now();
    s->revision += 1;
    std::vector<SessionSearchIndex::Gram> grams = foldedGrams({s->title}); // before the session moves
    return *commitAddingLocked(std::move(*s), std::move(grams));
}

SessionStore::Outcome<SessionStore::Done> SessionStore::remove(const std::string& id,
                                                               std::optional<int64_t> expectedRevision,
                                                               std::optional<int64_t> expectedGeneration) {
    FailureReport report{*this};
    auto lock = lockLoaded();
    if (!findLocked(id)) return StoreError::notFound();
    auto it = entries_.find(id);
    if (auto check = checkVersions(*it->second.summary, expectedRevision, expectedGeneration); !check)
        return check;
    eraseLocked(it);
    saveLocked(id);
    return Done{};
}

std::shared_ptr<const PylonSession> SessionStore::appendMessage(const std::string& id, PylonMessage message,
                                                                bool autoTitleFromFirstUser, Save save) {
    MessageText::keep(message.content);
    if (message.reasoning) MessageText::keep(*message.reasoning);
    FailureReport report{*this};
    auto lock = lockLoaded();
    // The new message's grams (or, for an entry that cannot take them apart, the whole digest) are made
    // with the lock released and installed only if nothing changed the session meanwhile; else made again
    // from what it holds now, under the lock after two tries.
    for (int attempt = 0;; ++attempt) {
        std::optional<PylonSession> s = openLocked(id, /*taking=*/true);
        if (!s) return nullptr;
        const auto known = entries_.find(id);
        if (known == entries_.end()) return nullptr;
        const std::shared_ptr<const PylonSession> before = known->second.summary;
        const bool adding = canAddGramsLocked(id);
        bool titled = false;
        if (autoTitleFromFirstUser && message.role == PylonMessage::Role::user && Text::isBlank(s->title)) {
            if (auto title = autoTitle(message.content)) {
                s->title = std::move(*title);
                titled = true;
            }
        }
        s->messages.push_back(std::move(message));
        s->updatedAt = Dates::now();
        s->revision += 1;
        if (attempt == 2) return commitLocked(std::move(*s), save);
        lock.unlock();
        const PylonMessage& added = s->messages.back();
        std::optional<std::vector<SessionSearchIndex::Gram>> grams;
        std::optional<Indexed> indexed;
        if (adding)
            grams = foldedGrams({added.content, titled ? std::string_view(s->title) : std::string_view()});
        else
            indexed = indexEntry(SessionDigest::of(*s));
        lock.lock();
        auto it = entries_.find(id);
        if (it != entries_.end() && it->second.summary == before && adding == canAddGramsLocked(id)) {
            if (grams) return commitAddingLocked(std::move(*s), std::move(*grams), save);
            return commitLocked(std::move(*s), std::move(*indexed), save);
        }
        message = std::move(s->messages.back());
    }
}

std::shared_ptr<const PylonSession> SessionStore::upsertToolMessage(const std::string& id,
                                                                    const std::string& toolCallID,
                                                                    const std::string& toolName,
                                                                    const std::string& content,
                                                                    const std::string& status) {
    FailureReport report{*this};
    auto lock = lockLoaded();
    std::optional<PylonSession> s = openLocked(id, /*taking=*/true);
    if (!s) return nullptr;
    Timestamp now = Dates::now();
    PylonMessage* existing = nullptr;
    if (!toolCallID.empty()) {
        for (auto m = s->messages.rbegin(); m != s->messages.rend(); ++m) {
            if (m->role == PylonMessage::Role::tool && m->toolCallID == toolCallID) {
                existing = &*m;
                break;
            }
        }
    }
    if (existing) {
        existing->content = content;
        existing->toolName = toolName;
        existing->toolStatus = status;
    } else {
        PylonMessage m;
        m.id = Uuid::makeLower();
        m.role = PylonMessage::Role::tool;
        m.content = content;
        m.toolName = toolName;
        if (!toolCallID.empty()) m.toolCallID = toolCallID;
        m.toolStatus = status;
        m.createdAt = now;
        s->messages.push_back(std::move(m));
    }
    s->updatedAt = now;
    s->revision += 1;
    return commitAddingLocked(std::move(*s), foldedGrams({content}));
}

void SessionStore::setExternalSessionID(const std::string& id, const std::string& externalID) {
    if (externalID.empty()) return;
    FailureReport report{*this};
    auto lock = lockLoaded();
    const Entry* e = findLocked(id);
    if (!e || e->summary->externalSessionID == externalID) return;
    std::optional<PylonSession> s = openLocked(id, /*taking=*/true);
    if (!s) return;
    s->externalSessionID = externalID;
    s->updatedAt = Dates::now();
    commitAddingLocked(std::move(*s), {});
}

void SessionStore::setModel(const std::string& id, const std::string& provider, const std::string& model) {
    FailureReport report{*this};
    auto lock = lockLoaded();
    std::optional<PylonSession> s = openLocked(id, /*taking=*/true);
    if (!s) return;
    s->provider = provider;
    s->model = model;
    s->updatedAt = Dates::now();
    commitAddingLocked(std::move(*s), {});
}

SessionStore::Outcome<SessionStore::MessagePage> SessionStore::messagesPage(const std::string& id,
                                                                            int64_t limit, int64_t offset,
                                                                            std::string_view order) const {
    auto lock = lockLoaded();
    std::optional<PylonSession> s = openLocked(id);
    if (!s) return StoreError::notFound();
    return paginateMessages(s->messages, limit, offset, order);
}

void SessionStore::upsert(const PylonSession& session) {
    FailureReport report{*this};
    auto lock = lockLoaded();
    catchUpLocked();
    commitLocked(session);
}

SessionStore::PageRange SessionStore::pageRange(int64_t total, int64_t limit, int64_t offset,
                                                std::string_view order) {
    limit = std::max<int64_t>(limit, 1);
    PageRange range;
    if (Text::lowercase(order) == "latest") {
        range.last = total - std::clamp<int64_t>(offset, 0, total);
        range.first = range.last - std::min(limit, range.last);
        range.appliedOrder = "latest";
    } else {
        range.first = std::clamp<int64_t>(offset, 0, total);
        range.last = range.first + std::min(limit, total - range.first);
        range.appliedOrder = "oldest";
    }
    return range;
}

SessionStore::MessagePage SessionStore::paginateMessages(const std::vector<PylonMessage>& messages,
                                                         int64_t limit, int64_t offset,
                                                         std::string_view order) {
    const PageRange range = pageRange(static_cast<int64_t>(messages.size()), limit, offset, order);
    MessagePage page;
    page.rows.assign(messages.begin() + range.first, messages.begin() + range.last);
    page.total = static_cast<int64_t>(messages.size());
    page.appliedOrder = range.appliedOrder;
    return page;
}

std::optional<std::string> SessionStore::unusableFolder(std::string_view cwd, bool expandLocalTilde) {
    std::string folder = Text::trim(cwd);
    if (!folder.empty() && expandLocalTilde) folder = expandTilde(folder);
    if (Text::isValidUtf8(folder)) return std::nullopt;
    return "工作目录的路径不是有效的 UTF-8（" + Text::sanitizeUtf8(folder) +
           "），无法使用；请设置其他工作目录，或让 HOME 指向名称为 UTF-8 的文件夹";
}

std::string SessionStore::expandTilde(std::string_view path) {
    std::string trimmed = Text::trim(path);
    if (trimmed.empty() || trimmed == "~") return Paths::homeDirectory().string();
    if (Text::startsWith(trimmed, "~/")) return Paths::homeDirectory().string() + trimmed.substr(1);
    return trimmed;
}

} // namespace zerva
