#pragma once
// Bounded loads of JSON Lines transcripts. A whole load reads only the newest kLoadWindowBytes of a file; a
// page is cut from an index of line offsets kept per file (at most kIndexedFileLimit files), which is
// extended by the bytes appended since the last read and rebuilt when the file was replaced or rewritten.
// A page then parses only the lines around it, so later pages of a large transcript stay cheap. Lines are
// decoded one at a time (parseRecordLine); a line that does not parse is passed over. Any thread.
#include "core/storage/SessionStore.hpp"
#include "platform/Json.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace zerva::NativeSessionReader {

// The messages one record yields, appended to `out`. Records must stand alone: a line's messages may not
// depend on the lines before it.
using RecordMessages = std::function<void(const Json& record, std::vector<PylonMessage>& out)>;

// What one whole load reads at most: the newest 32 MiB of a transcript, from its first line start on.
inline constexpr uint64_t kLoadWindowBytes = 32u << 20;
// How many transcripts' line indexes are kept; each costs about 16 bytes per 64 messages.
inline constexpr size_t kIndexedFileLimit = 16;

// Every message of the transcript's newest kLoadWindowBytes, in file order; none when the file cannot be
// opened (or is no regular file) or yields no message.
std::optional<std::vector<PylonMessage>> loadTranscript(const std::filesystem::path& file,
                                                        const RecordMessages& messages);

// What the line index of a transcript covers at most when it is first built: its newest 256 MiB (about
// two seconds of parsing); lines appended later join it.
inline constexpr uint64_t kIndexWindowBytes = 256u << 20;

// One page of the transcript's messages: `limit` rows from `offset`, counted from the oldest message, or
// from the newest when `order` is "latest" (rows always in file order), with the total count; none when the
// file cannot be opened or holds no message. The first page of a file (or of a rewritten one) reads what
// the index covers once; later pages read only their lines and what was appended. A transcript larger
// than `indexWindow` is paged over its newest `indexWindow` bytes.
std::optional<SessionStore::MessagePage> loadTranscriptPage(const std::filesystem::path& file,
                                                            const RecordMessages& messages, int64_t limit,
                                                            int64_t offset, std::string_view order,
                                                            uint64_t indexWindow = kIndexWindowBytes);

} // namespace zerva::NativeSessionReader
