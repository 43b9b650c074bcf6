/*
 * Reads transcripts in two ways. A whole load parses the newest part of the file itself and keeps
 * nothing between calls, while a page goes to the process-wide indexer, whose kept index later
 * calls share.
 */
#include "core/storage/TranscriptPages.hpp"

#include "core/storage/NativeStoreSupport.hpp"

namespace zerva::NativeSessionReader {
namespace fs = std::filesystem;

std::optional<std::vector<PylonMessage>> loadTranscript(const fs::path& path,
                                                        const RecordMessages& messages) {
    auto file = ReadOnlyFile::open(path);
    if (!file) return std::nullopt;
    // The cut usually falls inside a record, so reading moves on to a line start: a 40 MiB file is
    // read from the first line at or after 8 MiB, a 32 MiB one from 0.
    const uint64_t from =
        file->size() > kLoadWindowBytes ? lineStartAtOrAfter(*file, file->size() - kLoadWindowBytes) : 0;
    std::vector<PylonMessage> out;
    visitFileLines(*file, from, file->size(), [&](std::string_view line, uint64_t) {
        if (auto record = parseRecordLine(line)) messages(*record, out);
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
    return TranscriptIndexer::shared().page(path, messages, limit, offset, order, indexWindow);
}

} // namespace zerva::NativeSessionReader
