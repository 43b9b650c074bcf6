#include "platform/DamagedFile.hpp"

#include <string>

namespace zerva {

namespace {

// Backups of one second are numbered up to this; beyond it something else is filling the folder.
constexpr int kMaxBackupsPerSecond = 1000;

Path backupPath(const Path& file, int64_t seconds, int number) {
    std::string name = file.filename().string() + ".bak." + std::to_string(seconds);
    if (number > 0) name += "." + std::to_string(number);
    return file.parent_path() / name;
}

} // namespace

Result<std::optional<Path>> keepDamagedFileAside(FileSystem& fs, const Path& file, int64_t unixSeconds,
                                                 mode_t mode) {
    if (!fs.exists(file)) return std::optional<Path>();
    for (int n = 0; n < kMaxBackupsPerSecond; ++n) {
        Path target = backupPath(file, unixSeconds, n);
        Status copied = fs.copyFileExclusive(file, target, mode);
        if (copied.ok()) return std::optional<Path>(target);
        if (copied.code() != Status::Code::alreadyExists) break;
    }
    // The bytes could not be copied (often because they cannot be read): move the file itself aside.
    for (int n = 0; n < kMaxBackupsPerSecond; ++n) {
        Path target = backupPath(file, unixSeconds, n);
        if (fs.exists(target)) continue;
        Status moved = fs.rename(file, target);
        if (!moved.ok()) return moved;
        fs.setMode(target, mode);
        return std::optional<Path>(target);
    }
    return Status::error(Status::Code::alreadyExists, "no free backup name for " + file.string());
}

} // namespace zerva
