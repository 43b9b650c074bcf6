/*
 * Both ways in end at adoptRegular, which asks fstat about the open descriptor itself, so the type
 * check and the recorded size belong to the very file that readAt later reads.
 */
#include "platform/OpenFile.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zerva {

Result<std::shared_ptr<const OpenFile>> OpenFile::openRegular(const Path& path) {
    // Non-blocking, so that opening a FIFO never waits for a writer; reads of a regular file never block.
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Status::fromErrno(errno, "open " + path.string());
    return adoptRegular(FileDescriptor(fd), path.string());
}

Result<std::shared_ptr<const OpenFile>> OpenFile::adoptRegular(FileDescriptor fd, const std::string& what) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return Status::error(Status::Code::notFound, what + " is not a regular file");
    // release() passes the descriptor to the new object, whose destructor closes it; until then
    // the parameter owns it.
    return std::shared_ptr<const OpenFile>(new OpenFile(fd.release(), static_cast<uint64_t>(st.st_size)));
}

OpenFile::~OpenFile() {
    ::close(fd_);
}

// A short count is returned as it is: with 10 bytes left, asking for 64 gives 10, and asking again
// at offset + 10 gives 0.
Result<size_t> OpenFile::readAt(uint64_t offset, char* data, size_t size) const {
    for (;;) {
        const ssize_t got = ::pread(fd_, data, size, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) return Status::fromErrno(errno, "read");
    }
}

} // namespace zerva
