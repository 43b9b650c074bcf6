#pragma once
// SessionSummaryCache: the summaries of a sessions folder's files as the session store last indexed them,
// each with the stamp (size, modification time, inode) its file had, kept in one file in that folder so
// that a start can list every session before it has read each file. Only a cache: a record counts only
// while its file still has that stamp, a file without a record is read, and a file that does not decode
// whole (another format version, cut short, any byte changed: a checksum covers it) is not used at all.
// Its name does not end in ".json", so it is never taken for a session.
#include "core/models/PylonSession.hpp"
#include "platform/FileSystem.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

struct SessionSummaryCache {
    static constexpr std::string_view kFileName = ".summaries.cache";

    struct Record {
        std::string fileName;
        FileStamp stamp;
        std::shared_ptr<const PylonSession> summary; // as summaryOf gives it
    };

    static std::string encode(const std::vector<Record>& records);
    // The records, in the order written, or nullopt when `bytes` are not a whole cache of this version.
    static std::optional<std::vector<Record>> decode(std::string_view bytes);

    // A record found but not yet decoded: what tells whether it still holds, and where it begins.
    struct Located {
        std::string_view fileName; // in the cache's bytes
        FileStamp stamp;
        size_t at = 0;
    };
    // Every record of a whole cache of this version, in the order written, found without building any (so a
    // start decodes only the records whose files still match, on the threads that check them); nullopt as
    // for decode.
    static std::optional<std::vector<Located>> locate(std::string_view bytes);
    // The record located at `at` in `bytes`, which locate() accepted.
    static Record decodeAt(std::string_view bytes, size_t at);
};

} // namespace zerva
