#pragma once
// A regular file held open for reading, so that its bytes can be sent from disk in pieces (sendfile, or
// reads at an offset) instead of being read whole first. The size is the one seen when it was opened.
//
// Thread rule: immutable once opened; readAt may be called from any thread at once (pread keeps no file
// position). The descriptor is close-on-exec and closed by the destructor.
#include "platform/FileDescriptor.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Status.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zerva {

class OpenFile {
public:
    // The file at `path` when it is a regular file; notFound for anything else (a folder, and a FIFO or
    // device, which would block or never end), or why it could not be opened.
    static Result<std::shared_ptr<const OpenFile>> openRegular(const Path& path);
    // The same for a descriptor already open for reading (named `what` in errors), which it then owns.
    static Result<std::shared_ptr<const OpenFile>> adoptRegular(FileDescriptor fd, const std::string& what);

    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    int descriptor() const { return fd_; }
    uint64_t size() const { return size_; }
    // Up to `size` bytes from `offset` into `data`; 0 at the end of the file.
    Result<size_t> readAt(uint64_t offset, char* data, size_t size) const;

private:
    OpenFile(int fd, uint64_t size) : fd_(fd), size_(size) {}

    const int fd_;
    const uint64_t size_;
};

} // namespace zerva
