#pragma once
// Bounded loads of JSON Lines transcripts. A whole load reads only the newest kLoadWindowBytes of a file; a
// page is cut from the file's line index (TranscriptIndexer), so later pages of a large transcript stay
// cheap. Lines are decoded one at a time (parseRecordLine); a line that does not parse is passed over.
// Any thread.
#include "core/storage/SessionStore.hpp"
#include "core/storage/TranscriptIndexer.hpp"
#include "platform/Json.hpp"

#include <filesystem>
#include <optional>
#include <vector>

namespace zerva::NativeSessionReader {

// What one whole load reads at most: the newest 32 MiB of a transcript, from its first line start on.
inline constexpr uint64_t kLoadWindowBytes = 32u << 20;

// Every message of the transcript's newest kLoadWindowBytes, in file order; none when the file cannot be
// opened (or is no regular file) or yields no message.
std::optional<std::vector<PylonMessage>> loadTranscript(const std::filesystem::path& file,
                                                        const RecordMessages& messages);

// TranscriptIndexer::shared().page(): the first page of a file (or of a rewritten one) reads what the
// index covers once, unless a listing had it indexed ahead; later pages read only their lines and what was
// appended.
std::optional<SessionStore::MessagePage> loadTranscriptPage(const std::filesystem::path& file,
                                                            const RecordMessages& messages, int64_t limit,
                                                            int64_t offset, std::string_view order,
                                                            uint64_t indexWindow = kIndexWindowBytes);

} // namespace zerva::NativeSessionReader
