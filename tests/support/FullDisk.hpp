#pragma once
// A file system whose disk is full while `full` holds: every atomic write fails as the kernel reports it
// (ENOSPC), everything else goes to the real one.
#include "platform/FileSystem.hpp"

#include <atomic>
#include <cerrno>

namespace zerva::testing {

class FullDisk : public FileSystemWrapper {
public:
    FullDisk() : FileSystemWrapper(makePosixFileSystem()) {}
    Status writeFileAtomic(const Path& path, std::string_view data, mode_t mode) override {
        if (full) return Status::fromErrno(ENOSPC, "write " + path.string());
        return target_->writeFileAtomic(path, data, mode);
    }
    std::atomic<bool> full{false};
};

} // namespace zerva::testing
