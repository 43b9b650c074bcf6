/*
 * Takes an flock on one file in the data root and keeps a one-line JSON record of the holder
 * inside it. Acquiring opens the file, tries the exclusive lock without waiting and writes the
 * record; publishing or withdrawing a port rewrites that record through the same descriptor. A
 * reader opens the file on a descriptor of its own and probes with a shared lock: if it is granted
 * there is no holder, if it is refused the record is read. The open descriptor is the lease, so
 * fd_ is -1 when nothing is held.
 */
#include "core/spaces/RoomFileLease.hpp"

#include "platform/Json.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace zerva {
namespace {

// The descriptor, or -1 with `failure` saying why.
int openLockFile(const Path& dataRoot, Status* failure = nullptr) {
    std::error_code made;
    std::filesystem::create_directories(dataRoot, made);
    const Path path = dataRoot / RoomFileLease::kFileName;
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && failure) {
        // A folder that could not be made is the cause, not the file then missing in it.
        *failure = made ? Status::fromErrno(made.value(), "无法创建数据目录 " + dataRoot.string())
                        : Status::fromErrno(errno, "无法打开 " + path.string());
    }
    return fd;
}

// flock with EINTR retried; true when the lock was taken.
bool lockNow(int fd, int operation) {
    int result;
    do {
        result = ::flock(fd, operation | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

std::string readAll(int fd) {
    std::string text;
    char buffer[512];
    off_t offset = 0;
    for (;;) {
        // pread takes its own offset and leaves the descriptor's alone. With full reads of 512
        // bytes the text stops at 4608: after eight it is 4096, not yet over the limit, so a ninth
        // is added and the next one is dropped.
        ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || text.size() > 4096) break;
        text.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    return text;
}

} // namespace

RoomFileLease::RoomFileLease(int fd, std::string role, std::string program)
    : fd_(fd), role_(std::move(role)), program_(std::move(program)) {}

// Leaves -1 in the source, so its destructor neither empties the file nor closes the descriptor
// now owned here.
RoomFileLease::RoomFileLease(RoomFileLease&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), role_(std::move(other.role_)), program_(std::move(other.program_)),
      holderWritten_(std::move(other.holderWritten_)) {}

RoomFileLease& RoomFileLease::operator=(RoomFileLease&& other) noexcept {
    if (this != &other) {
        // The lease held so far is let go first; overwriting fd_ would leak its descriptor and
        // keep its lock.
        release();
        fd_ = std::exchange(other.fd_, -1);
        role_ = std::move(other.role_);
        program_ = std::move(other.program_);
        holderWritten_ = std::move(other.holderWritten_);
    }
    return *this;
}

RoomFileLease::~RoomFileLease() {
    release();
}

void RoomFileLease::release() {
    if (fd_ < 0) return;
    // Emptied first, so the next reader never takes a port of a gateway that is gone.
    (void)::ftruncate(fd_, 0);
    ::close(fd_); // drops the lock
    fd_ = -1;
}

std::optional<RoomFileLease> RoomFileLease::tryAcquire(const Path& dataRoot, const std::string& role,
                                                       const std::string& program) {
    int fd = openLockFile(dataRoot);
    if (fd < 0) return std::nullopt;
    if (!lockNow(fd, LOCK_EX)) {
        ::close(fd);
        return std::nullopt;
    }
    RoomFileLease lease(fd, role, program);
    lease.holderWritten_ = lease.writeHolder(std::nullopt);
    return lease;
}

Status RoomFileLease::writeHolder(const std::optional<int>& port) {
    Json holder = {{"pid", static_cast<int64_t>(::getpid())}, {"role", role_}, {"program", program_}};
    if (port) holder["port"] = *port;
    const std::string text = dumpCompact(holder) + "\n";
    // Rewritten in place: a renamed file would be another inode, with no lock on it.
    if (::ftruncate(fd_, 0) != 0) return Status::fromErrno(errno, kFileName);
    size_t written = 0;
    // pwrite may take only part of the text, so the rest follows at the matching position: 40 of
    // 60 bytes written leaves 20 to write at offset 40.
    while (written < text.size()) {
        ssize_t n = ::pwrite(fd_, text.data() + written, text.size() - written, static_cast<off_t>(written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Status::fromErrno(errno, kFileName);
        written += static_cast<size_t>(n);
    }
    return Status::success();
}

std::string RoomFileLease::writeFailureText(const Status& written) {
    return std::string("无法写入 ") + kFileName + "：" + written.message();
}

Status RoomFileLease::publishPort(int port) {
    return writeHolder(port);
}

Status RoomFileLease::openFailure(const Path& dataRoot) {
    Status failure = Status::success();
    // Only the open is tested. No lock is tried, so a file held by another process still counts as
    // openable.
    if (int fd = openLockFile(dataRoot, &failure); fd >= 0) ::close(fd);
    return failure;
}

Status RoomFileLease::withdrawPort() {
    return writeHolder(std::nullopt);
}

std::optional<RoomFileLease::Holder> RoomFileLease::currentHolder(const Path& dataRoot) {
    int fd = openLockFile(dataRoot);
    if (fd < 0) return std::nullopt;
    if (lockNow(fd, LOCK_SH)) { // nobody holds it exclusively
        ::close(fd);
        return std::nullopt;
    }
    Holder holder;
    // Text that does not parse to an object leaves the defaults: pid 0, empty names, no port. The
    // caller still gets a Holder, since the refused lock is what counts, not the record.
    if (std::optional<Json> json = loose::parse(readAll(fd)); json && json->is_object()) {
        holder.pid = loose::integer(*json, "pid").value_or(0);
        holder.role = loose::string(*json, "role").value_or("");
        holder.program = loose::string(*json, "program").value_or("");
        if (auto port = loose::integer(*json, "port"); port && *port > 0 && *port <= 65535)
            holder.port = static_cast<int>(*port);
    }
    ::close(fd);
    return holder;
}

} // namespace zerva
