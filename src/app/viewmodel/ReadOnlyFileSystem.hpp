#pragma once
// A file system that reads and refuses every change with one reason: what the app's room engine writes
// through while another program owns the data root, so none of its changes can overwrite that program's
// files; each is refused (and so never acknowledged) instead. Stateless; any thread.
#include "platform/FileSystem.hpp"

#include <string>
#include <utility>

namespace zerva {

class ReadOnlyFileSystem final : public FileSystemWrapper {
public:
    ReadOnlyFileSystem(std::shared_ptr<FileSystem> target, std::string reason)
        : FileSystemWrapper(std::move(target)), reason_(std::move(reason)) {}

    Status writeFileAtomic(const Path&, std::string_view, mode_t) override { return refused(); }
    Status copyFileExclusive(const Path&, const Path&, mode_t) override { return refused(); }
    Status rename(const Path&, const Path&) override { return refused(); }
    Status removeFile(const Path&) override { return refused(); }
    Status createDirectories(const Path&) override { return refused(); }
    Status setMode(const Path&, mode_t) override { return refused(); }

private:
    Status refused() const { return Status::error(Status::Code::permissionDenied, reason_); }

    const std::string reason_;
};

} // namespace zerva
