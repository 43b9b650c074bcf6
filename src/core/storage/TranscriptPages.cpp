#include "core/storage/TranscriptPages.hpp"

#include "core/storage/NativeStoreSupport.hpp"

#include <algorithm>

namespace zerva::NativeSessionReader {
namespace {

namespace fs = std::filesystem;

// A checkpoint every this many messages: a page parses at most this many messages' lines before it.
constexpr int64_t kCheckpointMessages = 64;
// Bytes kept from the start and from just before the indexed end, to tell an append from a rewrite of the
// same file (agents only append; a rewrite that changes neither end is not seen).
constexpr size_t kEdgeBytes = 64;
// A load that read more than this gives the freed heap back at its end.
constexpr uint64_t kReleaseAfterBytes = 4u << 20;

struct Checkpoint {
    uint64_t offset;      // a line start
    int64_t firstMessage; // the number of the first message that line yields
};

struct TranscriptIndex {
    uint64_t inode = 0;
    uint64_t start = 0;     // the first line indexed
    uint64_t indexedTo = 0; // just after the last complete line counted
    std::string head;       // the file's first bytes
    std::string edge;       // the bytes before indexedTo
    int64_t count = 0;      // messages of the lines before indexedTo
    std::vector<Checkpoint> checkpoints;
};

// One per process, like the Codex rollout cache: a phone pages through the same transcript many times.
RecentCache<TranscriptIndex>& indexCache() {
    static RecentCache<TranscriptIndex> cache(kIndexedFileLimit);
    return cache;
}

void parseLine(std::string_view line, const RecordMessages& messages, std::vector<PylonMessage>& out) {
    if (auto record = parseRecordLine(line)) messages(*record, out);
}

std::string edgeBefore(const ReadOnlyFile& file, uint64_t end) {
    const uint64_t start = end > kEdgeBytes ? end - kEdgeBytes : 0;
    return file.read(start, static_cast<size_t>(end - start)).value_or("");
}

// The index of the file as it is now: the cached one extended by what was appended, or a new one.
TranscriptIndex currentIndex(const fs::path& path, const ReadOnlyFile& file, const RecordMessages& messages,
                             uint64_t window) {
    TranscriptIndex index;
    if (auto cached = indexCache().get(path.string());
        cached && cached->inode == file.inode() && cached->indexedTo <= file.size() &&
        edgeBefore(file, cached->indexedTo) == cached->edge &&
        file.read(0, cached->head.size()).value_or("") == cached->head) {
        index = std::move(*cached);
    } else if (file.size() > window) {
        index.start = index.indexedTo = lineStartAtOrAfter(file, file.size() - window);
    }
    index.inode = file.inode();
    if (index.indexedTo == file.size()) return index;
    std::vector<PylonMessage> yielded;
    index.indexedTo = visitFileLines(
        file, index.indexedTo, file.size(),
        [&](std::string_view line, uint64_t offset) {
            yielded.clear();
            parseLine(line, messages, yielded);
            if (yielded.empty()) return true;
            if (index.checkpoints.empty() ||
                index.count - index.checkpoints.back().firstMessage >= kCheckpointMessages)
                index.checkpoints.push_back({offset, index.count});
            index.count += static_cast<int64_t>(yielded.size());
            return true;
        },
        /*unterminatedToo=*/false);
    index.edge = edgeBefore(file, index.indexedTo);
    index.head =
        file.read(0, static_cast<size_t>(std::min<uint64_t>(kEdgeBytes, index.indexedTo))).value_or("");
    indexCache().put(path.string(), index);
    return index;
}

// Messages number [first, last) of the file, reading from the checkpoint at or before `first`.
std::vector<PylonMessage> messageRange(const ReadOnlyFile& file, const TranscriptIndex& index,
                                       const RecordMessages& messages, int64_t first, int64_t last) {
    std::vector<PylonMessage> rows;
    if (first >= last) return rows;
    auto after = std::upper_bound(index.checkpoints.begin(), index.checkpoints.end(), first,
                                  [](int64_t n, const Checkpoint& c) { return n < c.firstMessage; });
    Checkpoint start{index.start, 0};
    if (after != index.checkpoints.begin()) start = *std::prev(after);
    int64_t number = start.firstMessage;
    std::vector<PylonMessage> yielded;
    visitFileLines(file, start.offset, file.size(), [&](std::string_view line, uint64_t) {
        yielded.clear();
        parseLine(line, messages, yielded);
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
        parseLine(line, messages, yielded);
        return true;
    });
    return static_cast<int64_t>(yielded.size());
}

} // namespace

std::optional<std::vector<PylonMessage>> loadTranscript(const fs::path& path,
                                                        const RecordMessages& messages) {
    auto file = ReadOnlyFile::open(path);
    if (!file) return std::nullopt;
    const uint64_t from =
        file->size() > kLoadWindowBytes ? lineStartAtOrAfter(*file, file->size() - kLoadWindowBytes) : 0;
    std::vector<PylonMessage> out;
    visitFileLines(*file, from, file->size(), [&](std::string_view line, uint64_t) {
        parseLine(line, messages, out);
        return true;
    });
    if (file->size() - from > kReleaseAfterBytes) releaseFreedMemory();
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<SessionStore::MessagePage> loadTranscriptPage(const fs::path& path,
                                                            const RecordMessages& messages, int64_t limit,
                                                            int64_t offset, std::string_view order,
                                                            uint64_t indexWindow) {
    auto file = ReadOnlyFile::open(path);
    if (!file) return std::nullopt;
    const TranscriptIndex index = currentIndex(path, *file, messages, indexWindow);
    const int64_t total = index.count + unterminatedCount(*file, index, messages);
    if (file->size() > kReleaseAfterBytes) releaseFreedMemory();
    if (total == 0) return std::nullopt;
    const SessionStore::PageRange range = SessionStore::pageRange(total, limit, offset, order);
    SessionStore::MessagePage page;
    page.appliedOrder = range.appliedOrder;
    page.rows = messageRange(*file, index, messages, range.first, range.last);
    page.total = total;
    return page;
}

} // namespace zerva::NativeSessionReader
