#include "platform/FileSystem.hpp"

#include "platform/Random.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace zerva {

namespace {

template <typename F> auto retryEintr(F&& f) {
    for (;;) {
        auto r = f();
        if (r >= 0 || errno != EINTR) return r;
    }
}

Status writeAll(int fd, std::string_view data, const Path& path) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = retryEintr([&] { return ::write(fd, data.data() + done, data.size() - done); });
        if (n < 0) return Status::fromErrno(errno, "write " + path.string());
        done += static_cast<size_t>(n);
    }
    return Status::success();
}

// writev takes at most this many pieces at a time (IOV_MAX on Linux).
constexpr size_t kPiecesPerWrite = 1024;

Status writePieces(int fd, const std::vector<std::string_view>& pieces, const Path& path) {
    size_t index = 0;  // the first piece not wholly written
    size_t offset = 0; // and how much of it is
    std::vector<iovec> batch;
    while (index < pieces.size()) {
        batch.clear();
        for (size_t i = index; i < pieces.size() && batch.size() < kPiecesPerWrite; ++i) {
            const std::string_view piece = i == index ? pieces[i].substr(offset) : pieces[i];
            if (!piece.empty()) batch.push_back({const_cast<char*>(piece.data()), piece.size()});
        }
        if (batch.empty()) break;
        ssize_t n = retryEintr([&] { return ::writev(fd, batch.data(), static_cast<int>(batch.size())); });
        if (n < 0) return Status::fromErrno(errno, "write " + path.string());
        if (n == 0) return Status::fromErrno(EIO, "write " + path.string());
        auto left = static_cast<size_t>(n);
        while (index < pieces.size() && left >= pieces[index].size() - offset) {
            left -= pieces[index].size() - offset;
            ++index;
            offset = 0;
        }
        offset += left;
    }
    return Status::success();
}

void syncDirectory(const Path& dir) {
    int fd = retryEintr(
        [&] { return ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

FileStamp stampOf(const struct stat& st) {
    return FileStamp{static_cast<int64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_dev),
                     static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// Reading takes regular files of at most this size only: a FIFO, a device or a socket in a file's place is
// refused at once, never waited on or read without end.
constexpr int64_t kMaxReadSize = int64_t{1} << 30;

const char* kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a folder";
    return "not a regular file";
}

// Opens a regular file for reading and its status into `st`. Non-blocking, so a FIFO or a device in a
// file's place is refused instead of waiting for a writer or reading without end.
Result<int> openRegularFile(const Path& path, struct stat& st) {
    int fd = retryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); });
    if (fd < 0) return Status::fromErrno(errno, "open " + path.string());
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return Status::fromErrno(err, "stat " + path.string());
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return Status::error(Status::Code::invalidArgument,
                             "open " + path.string() + ": " + kindOf(st.st_mode) + ", not a regular file");
    }
    if (st.st_size > kMaxReadSize) {
        ::close(fd);
        return Status::error(Status::Code::invalidArgument, "open " + path.string() + ": larger than " +
                                                                std::to_string(kMaxReadSize >> 20) + " MiB");
    }
    return fd;
}

// Reads to the end into `bytes` from `done` on; a file that grows past the bound while read is refused.
Status readToEnd(int fd, const Path& path, std::string& bytes, size_t done) {
    for (;;) {
        if (done == bytes.size()) bytes.resize(std::max<size_t>(bytes.size() * 2, 65536));
        ssize_t n = retryEintr([&] { return ::read(fd, bytes.data() + done, bytes.size() - done); });
        if (n < 0) return Status::fromErrno(errno, "read " + path.string());
        if (n == 0) break;
        done += static_cast<size_t>(n);
        if (done > static_cast<size_t>(kMaxReadSize))
            return Status::error(Status::Code::invalidArgument, "read " + path.string() + ": grew too large");
    }
    bytes.resize(done);
    return Status::success();
}

class PosixFileSystem final : public FileSystem {
    // Writes a temporary file in the same folder with `write`, fsyncs it, renames it over `path` and fsyncs
    // the folder; on failure the temporary is removed and the old file untouched. The stamp is the written
    // file's, from its descriptor after the rename (which sets its status-change time), never the path's.
    template <typename Write>
    static Result<FileStamp> replaceAtomically(const Path& path, mode_t mode, Write&& write,
                                               const std::optional<FileStamp>* base = nullptr) {
        Path dir = path.parent_path();
        Path tmp = dir / ("." + path.filename().string() + ".tmp-" + Uuid::makeLower().substr(0, 8));
        int fd =
            retryEintr([&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode); });
        if (fd < 0) return Status::fromErrno(errno, "create " + tmp.string());
        ::fchmod(fd, mode); // the umask must not widen or narrow what the caller asked for
        Status st = write(fd, tmp);
        if (st.ok() && ::fsync(fd) != 0) st = Status::fromErrno(errno, "fsync " + tmp.string());
        if (st.ok() && base) st = holdsVersion(path, *base);
        if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0)
            st = Status::fromErrno(errno, "rename " + path.string());
        if (!st.ok()) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return st;
        }
        syncDirectory(dir);
        struct stat written;
        // Without its stamp the file is written all the same; a stamp that matches nothing makes its next
        // change read it first.
        FileStamp stamp = ::fstat(fd, &written) == 0 ? stampOf(written) : FileStamp{};
        ::close(fd); // after a successful fsync, nothing of the file is left for close to report
        return stamp;
    }

    // Ok when `path` holds the version `base` names (none: no file).
    static Status holdsVersion(const Path& path, const std::optional<FileStamp>& base) {
        struct stat now;
        const bool present = ::stat(path.c_str(), &now) == 0;
        if (!present && errno != ENOENT) return Status::fromErrno(errno, "stat " + path.string());
        if (present == base.has_value() && (!present || stampOf(now) == *base)) return Status::success();
        return Status::error(Status::Code::changed,
                             "write " + path.string() + ": changed by another program");
    }

public:
    Result<FileStamp> writeStreamOver(const Path& path, const std::optional<FileStamp>& base,
                                      const std::function<Status(const ByteSink& write)>& produce,
                                      mode_t mode) override {
        return replaceAtomically(
            path, mode,
            [&](int fd, const Path& tmp) {
                return produce([&](std::string_view bytes) { return writeAll(fd, bytes, tmp); });
            },
            &base);
    }

    Result<std::string> readFile(const Path& path) override {
        std::string out;
        if (auto stamped = readStamped(path, out); !stamped) return stamped.status();
        return out;
    }

    Status writeFileAtomic(const Path& path, std::string_view data, mode_t mode) override {
        return replaceAtomically(path, mode, [&](int fd, const Path& tmp) { return writeAll(fd, data, tmp); })
            .status();
    }

    Status writePiecesAtomic(const Path& path, const std::vector<std::string_view>& pieces,
                             mode_t mode) override {
        return writePiecesStamped(path, pieces, mode).status();
    }

    Status writeStreamAtomic(const Path& path, const std::function<Status(const ByteSink& write)>& produce,
                             mode_t mode) override {
        return writeStreamStamped(path, produce, mode).status();
    }

    Result<FileStamp> writeStreamStamped(const Path& path,
                                         const std::function<Status(const ByteSink& write)>& produce,
                                         mode_t mode) override {
        return replaceAtomically(path, mode, [&](int fd, const Path& tmp) {
            return produce([&](std::string_view bytes) { return writeAll(fd, bytes, tmp); });
        });
    }

    Result<FileStamp> writePiecesStamped(const Path& path, const std::vector<std::string_view>& pieces,
                                         mode_t mode) override {
        return replaceAtomically(path, mode,
                                 [&](int fd, const Path& tmp) { return writePieces(fd, pieces, tmp); });
    }

    Status copyFileExclusive(const Path& from, const Path& to, mode_t mode) override {
        auto bytes = readFile(from);
        if (!bytes) return bytes.status();
        int fd =
            retryEintr([&] { return ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode); });
        if (fd < 0) return Status::fromErrno(errno, "create " + to.string());
        ::fchmod(fd, mode);
        Status st = writeAll(fd, *bytes, to);
        if (st.ok() && ::fsync(fd) != 0) st = Status::fromErrno(errno, "fsync " + to.string());
        ::close(fd);
        if (!st.ok()) ::unlink(to.c_str());
        return st;
    }

    Status rename(const Path& from, const Path& to) override {
        if (::rename(from.c_str(), to.c_str()) != 0)
            return Status::fromErrno(errno, "rename " + from.string());
        syncDirectory(to.parent_path());
        return Status::success();
    }

    Status removeFile(const Path& path) override {
        if (::unlink(path.c_str()) != 0) return Status::fromErrno(errno, "remove " + path.string());
        return Status::success();
    }

    Status createDirectories(const Path& path) override {
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
        if (ec) return Status::fromErrno(ec.value(), "create folder " + path.string());
        return Status::success();
    }

    Status setMode(const Path& path, mode_t mode) override {
        if (::chmod(path.c_str(), mode) != 0) return Status::fromErrno(errno, "chmod " + path.string());
        return Status::success();
    }

    bool exists(const Path& path) override {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0;
    }

    bool isDirectory(const Path& path) override {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    Result<std::vector<std::string>> listDirectory(const Path& path) override {
        DIR* d = ::opendir(path.c_str());
        if (!d) return Status::fromErrno(errno, "list " + path.string());
        std::vector<std::string> names;
        // Room for as many names as the folder's size can hold (its entries take 12 bytes or more on the
        // usual file systems), so that a large folder's list is not copied as it grows; pages of it that
        // stay unused are never touched.
        constexpr off_t kSmallestEntry = 12;
        constexpr size_t kMostReserved = size_t(1) << 17;
        if (struct stat st; ::fstat(::dirfd(d), &st) == 0 && st.st_size > 0)
            names.reserve(std::min(static_cast<size_t>(st.st_size / kSmallestEntry), kMostReserved));
        while (struct dirent* e = ::readdir(d)) {
            std::string_view n = e->d_name;
            if (n == "." || n == "..") continue;
            names.emplace_back(n);
        }
        ::closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }

    Result<FileStamp> stamp(const Path& path) override {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return Status::fromErrno(errno, "stat " + path.string());
        return stampOf(st);
    }

    // One path lookup and, when the size holds, one read that fills the buffer.
    Result<FileStamp> readStamped(const Path& path, std::string& bytes) override {
        struct stat st;
        Result<int> opened = openRegularFile(path, st);
        if (!opened) return opened.status();
        const int fd = *opened;
        // One byte more than the size, so that the end shows in the first read; it grew since fstat
        // when that byte fills too.
        bytes.resize(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1);
        Status read = readToEnd(fd, path, bytes, 0);
        ::close(fd);
        if (!read.ok()) return read;
        return stampOf(st);
    }

    Result<FileBytes> readBytes(const Path& path) override {
        struct stat st;
        Result<int> opened = openRegularFile(path, st);
        if (!opened) return opened.status();
        const int fd = *opened;
        const auto size = static_cast<size_t>(std::max<off_t>(st.st_size, 0));
        // Populated at once: the pages are in the page cache, and a fault for each costs more than the read.
        void* mapped =
            size == 0 ? MAP_FAILED : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (mapped == MAP_FAILED) {
            // Empty, or a file system that cannot map: read as any file.
            std::string bytes;
            bytes.resize(size + 1);
            Status read = readToEnd(fd, path, bytes, 0);
            ::close(fd);
            if (!read.ok()) return read;
            return FileBytes(std::move(bytes));
        }
        ::close(fd);
        return FileBytes::adoptMapping(mapped, size);
    }

    std::vector<Result<FileStamp>> stampsIn(const Path& folder, std::span<const std::string> names) override {
        const int dir = retryEintr([&] { return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
        if (dir < 0) return FileSystem::stampsIn(folder, names);
        std::vector<Result<FileStamp>> stamps;
        stamps.reserve(names.size());
        for (const std::string& name : names) {
            struct stat st;
            if (::fstatat(dir, name.c_str(), &st, 0) == 0)
                stamps.emplace_back(stampOf(st));
            else
                stamps.emplace_back(Status::fromErrno(errno, "stat " + (folder / name).string()));
        }
        ::close(dir);
        return stamps;
    }
};

} // namespace

Status FileSystem::writePiecesAtomic(const Path& path, const std::vector<std::string_view>& pieces,
                                     mode_t mode) {
    size_t size = 0;
    for (std::string_view piece : pieces)
        size += piece.size();
    std::string data;
    data.reserve(size);
    for (std::string_view piece : pieces)
        data += piece;
    return writeFileAtomic(path, data, mode);
}

Status FileSystem::writeStreamAtomic(const Path& path,
                                     const std::function<Status(const ByteSink& write)>& produce,
                                     mode_t mode) {
    std::string data;
    Status made = produce([&](std::string_view bytes) {
        data += bytes;
        return Status::success();
    });
    if (!made.ok()) return made;
    return writeFileAtomic(path, data, mode);
}

Result<FileStamp> FileSystem::writeStreamStamped(const Path& path,
                                                 const std::function<Status(const ByteSink& write)>& produce,
                                                 mode_t mode) {
    if (Status written = writeStreamAtomic(path, produce, mode); !written) return written;
    return stamp(path);
}

Result<FileStamp> FileSystem::writePiecesStamped(const Path& path,
                                                 const std::vector<std::string_view>& pieces, mode_t mode) {
    if (Status written = writePiecesAtomic(path, pieces, mode); !written) return written;
    return stamp(path);
}

Result<FileStamp> FileSystem::writeStreamOver(const Path& path, const std::optional<FileStamp>& base,
                                              const std::function<Status(const ByteSink& write)>& produce,
                                              mode_t mode) {
    Result<FileStamp> now = stamp(path);
    if (!now && now.status().code() != Status::Code::notFound) return now.status();
    if (now.ok() != base.has_value() || (now && *now != *base))
        return Status::error(Status::Code::changed,
                             "write " + path.string() + ": changed by another program");
    return writeStreamStamped(path, produce, mode);
}

Result<FileStamp> FileSystem::readStamped(const Path& path, std::string& bytes) {
    auto stamped = stamp(path);
    if (!stamped) return stamped;
    auto read = readFile(path);
    if (!read) return read.status();
    bytes = std::move(read).value();
    return stamped;
}

Result<FileBytes> FileSystem::readBytes(const Path& path) {
    auto read = readFile(path);
    if (!read) return read.status();
    return FileBytes(std::move(read).value());
}

std::vector<Result<FileStamp>> FileSystem::stampsIn(const Path& folder, std::span<const std::string> names) {
    std::vector<Result<FileStamp>> stamps;
    stamps.reserve(names.size());
    for (const std::string& name : names)
        stamps.push_back(stamp(folder / name));
    return stamps;
}

std::shared_ptr<FileSystem> makePosixFileSystem() {
    return std::make_shared<PosixFileSystem>();
}

bool isAtomicWriteTemporary(std::string_view name) {
    constexpr std::string_view kMarker = ".tmp-";
    constexpr size_t kSuffixDigits = 8;
    if (name.size() < 1 + 1 + kMarker.size() + kSuffixDigits || name.front() != '.') return false;
    std::string_view digits = name.substr(name.size() - kSuffixDigits);
    if (!std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return false;
    return name.substr(name.size() - kSuffixDigits - kMarker.size(), kMarker.size()) == kMarker;
}

void removeInterruptedWrites(FileSystem& fs, const Path& folder, std::string_view target) {
    // A write in flight lives for the time of one fsync; a minute is far beyond that.
    constexpr int64_t kMinimumAgeNanoseconds = 60'000'000'000;
    auto names = fs.listDirectory(folder);
    if (!names) return;
    const std::string ownPrefix = "." + std::string(target) + ".tmp-";
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    for (const std::string& name : *names) {
        if (!isAtomicWriteTemporary(name)) continue;
        if (!target.empty() && name.compare(0, ownPrefix.size(), ownPrefix) != 0) continue;
        Result<FileStamp> stamp = fs.stamp(folder / name);
        if (stamp && now - stamp->modifiedNanoseconds >= kMinimumAgeNanoseconds)
            (void)fs.removeFile(folder / name);
    }
}

} // namespace zerva
