#include "platform/DamagedFile.hpp"

#include "platform/Dates.hpp"

#include <string>
#include <sys/stat.h>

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
        if (copied.code() == Status::Code::alreadyExists) continue;
        // Bytes that can be read but not copied (a full disk, a folder that refuses the copy) stay where
        // they are: moving the file itself would leave its place empty for a write that fails just the same.
        if (fs.readFile(file)) return copied;
        break;
    }
    // The bytes cannot be read (a FIFO, a device, a file without read access): move the file itself aside.
    for (int n = 0; n < kMaxBackupsPerSecond; ++n) {
        Path target = backupPath(file, unixSeconds, n);
        if (fs.exists(target)) continue;
        Status moved = fs.rename(file, target);
        if (!moved.ok()) return moved;
        // A link keeps the mode of its target, which must not change (it may be /dev/zero).
        struct stat st;
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) fs.setMode(target, mode);
        return std::optional<Path>(target);
    }
    return Status::error(Status::Code::alreadyExists, "no free backup name for " + file.string());
}

std::vector<std::string> keepSpecialDataFilesAside(const Path& dataRoot) {
    std::vector<std::string> lines;
    auto fs = makePosixFileSystem();
    auto names = fs->listDirectory(dataRoot);
    if (!names) return lines;
    for (const std::string& name : *names) {
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        const Path file = dataRoot / name;
        struct stat st;
        if (::stat(file.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) continue;
        const char* kind = S_ISFIFO(st.st_mode)   ? "命名管道"
                           : S_ISCHR(st.st_mode)  ? "字符设备"
                           : S_ISBLK(st.st_mode)  ? "块设备"
                           : S_ISSOCK(st.st_mode) ? "套接字"
                                                  : "特殊文件";
        auto kept = keepDamagedFileAside(*fs, file, Dates::unixWholeSeconds(Dates::now()), 0600);
        if (kept && *kept)
            lines.push_back(name + " 不是普通文件（" + kind + "），已移到 " + (**kept).filename().string() +
                            "，按没有该文件启动");
        else if (!kept)
            lines.push_back(name + " 不是普通文件（" + kind + "），也无法移开：" + kept.status().message() +
                            "；不会读取它");
    }
    return lines;
}

} // namespace zerva
