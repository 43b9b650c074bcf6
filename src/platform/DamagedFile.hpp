#pragma once
// Keeps the bytes of a file that failed to load before anything replaces it: a copy named
// "<file name>.bak.<unix seconds>" (".1", ".2", … appended when that name is taken) beside it, else the
// file itself moved to that name. Stateless; any thread.
#include "platform/FileSystem.hpp"

#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace zerva {

// The path the bytes were saved under, or none when `file` no longer exists (nothing to save). Fails when
// neither a copy nor the move worked; the file is then untouched and must not be overwritten.
Result<std::optional<Path>> keepDamagedFileAside(FileSystem& fs, const Path& file, int64_t unixSeconds,
                                                 mode_t mode);

} // namespace zerva
