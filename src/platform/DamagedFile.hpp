#pragma once
// Keeps the bytes of a file that failed to load before anything replaces it: a copy named
// "<file name>.bak.<unix seconds>" (".1", ".2", … appended when that name is taken) beside it, else, when
// its bytes cannot be read, the file itself moved to that name. Stateless; any thread.
#include "platform/FileSystem.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zerva {

// The path the bytes were saved under, or none when `file` no longer exists (nothing to save). Fails when
// a readable file could not be copied (never moved then), or an unreadable one not moved; the file is
// then untouched and must not be overwritten.
Result<std::optional<Path>> keepDamagedFileAside(FileSystem& fs, const Path& file, int64_t unixSeconds,
                                                 mode_t mode);

// The data files ("*.json") directly in `dataRoot` that are there but are no regular files, a link to one
// included (a FIFO, a device, a socket): each is moved aside under its backup name, so that the stores
// start without it and nothing waits on it. One log line per file, naming the backup (or why it stayed).
std::vector<std::string> keepSpecialDataFilesAside(const Path& dataRoot);

} // namespace zerva
