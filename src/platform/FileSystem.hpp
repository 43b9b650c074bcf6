#pragma once
// The file system behind one interface, so stores can be tested against failures (a file that cannot be
// read, a rename that fails). Every error names its path. Descriptors are close-on-exec; EINTR is retried.
// Thread rule: implementations are stateless and safe to call from any thread.
#include "platform/FileBytes.hpp"
#include "platform/Status.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace zerva {

using Path = std::filesystem::path;

// What tells one version of a file from the next without reading it: an atomic replace gives a new inode, an
// in-place write a new modification time and usually a new size, and every change of either, a restored
// modification time included, a new status-change time (which no program can set back).
struct FileStamp {
    int64_t size = 0;
    int64_t modifiedNanoseconds = 0;
    uint64_t inode = 0;
    uint64_t device = 0;
    int64_t changedNanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    virtual Result<std::string> readFile(const Path& path) = 0;
    // Writes `data` to a temporary file in the same folder (created with `mode`), fsyncs it, renames it
    // over `path` and fsyncs the folder. On failure the old file is untouched and the temporary removed.
    virtual Status writeFileAtomic(const Path& path, std::string_view data, mode_t mode = 0644) = 0;
    // The same with the text in pieces written one after the other, so a file of hundreds of MiB need not be
    // joined in memory first. The default joins them and calls writeFileAtomic, so a wrapper that overrides
    // that is still heard.
    virtual Status writePiecesAtomic(const Path& path, const std::vector<std::string_view>& pieces,
                                     mode_t mode);
    // The same with the text handed to `write` by `produce` as it is made, so that it is never whole in
    // memory; a failure `write` returns ends it, and what `produce` returns is the outcome of the text. The
    // default gathers the text and calls writeFileAtomic, so a wrapper that overrides that is still heard.
    using ByteSink = std::function<Status(std::string_view)>;
    virtual Status writeStreamAtomic(const Path& path,
                                     const std::function<Status(const ByteSink& write)>& produce,
                                     mode_t mode);
    // writeStreamAtomic and writePiecesAtomic giving the stamp of the file they wrote, taken from its own
    // descriptor once it is in place: a file another program puts there right after is never taken for
    // this write. The defaults write through the calls above and stamp the path, so a wrapper that
    // overrides those is still heard.
    virtual Result<FileStamp> writeStreamStamped(const Path& path,
                                                 const std::function<Status(const ByteSink& write)>& produce,
                                                 mode_t mode);
    virtual Result<FileStamp> writePiecesStamped(const Path& path,
                                                 const std::vector<std::string_view>& pieces, mode_t mode);
    // writeStreamStamped over the version of the file this text was made from: `base` its stamp (none: no
    // file was there). Fails with Status::Code::changed, the file untouched, when the path holds another
    // version just before the rename, so another program's change made meanwhile is never written over.
    // The default checks the path and then calls writeStreamStamped.
    virtual Result<FileStamp> writeStreamOver(const Path& path, const std::optional<FileStamp>& base,
                                              const std::function<Status(const ByteSink& write)>& produce,
                                              mode_t mode);
    // Creates `to` exclusively with `mode` and copies the bytes of `from`; fails with alreadyExists when
    // taken.
    virtual Status copyFileExclusive(const Path& from, const Path& to, mode_t mode) = 0;
    virtual Status rename(const Path& from, const Path& to) = 0;
    virtual Status removeFile(const Path& path) = 0;
    virtual Status createDirectories(const Path& path) = 0;
    virtual Status setMode(const Path& path, mode_t mode) = 0;
    virtual bool exists(const Path& path) = 0;
    virtual bool isDirectory(const Path& path) = 0;
    // Names (not paths) of the entries of a folder, sorted.
    virtual Result<std::vector<std::string>> listDirectory(const Path& path) = 0;
    // Size, modification time and inode of a file (notFound when it is absent); follows symbolic links.
    virtual Result<FileStamp> stamp(const Path& path) = 0;
    // The whole file into `bytes` (whose capacity serves the next file too) and the stamp of that very
    // file, taken before reading: a change made while it is read shows as a newer stamp later. The default
    // calls stamp() then readFile(), so a wrapper that overrides either is still heard.
    virtual Result<FileStamp> readStamped(const Path& path, std::string& bytes);
    // The whole file without copying it where the system can map it. The default calls readFile().
    virtual Result<FileBytes> readBytes(const Path& path);
    // The stamps of the entries `names` of `folder`, in their order, each looked up in the folder alone.
    // The default calls stamp() for each.
    virtual std::vector<Result<FileStamp>> stampsIn(const Path& folder, std::span<const std::string> names);
};

// The real file system.
std::shared_ptr<FileSystem> makePosixFileSystem();

// Whether `name` is a temporary file of writeFileAtomic (".<target>.tmp-" and eight hex digits).
bool isAtomicWriteTemporary(std::string_view name);
// Removes the temporaries that interrupted atomic writes left in `folder` (not recursive): those of `target`
// alone when it is given, and only once they are a minute old, since another process (the desktop app, an
// IDE's MCP bridge) may be writing the same folder right now. A store calls it when it loads. Failures are
// ignored: such a file is only litter.
void removeInterruptedWrites(FileSystem& fs, const Path& folder, std::string_view target = {});

// Forwards every call to another file system; tests override single calls to inject faults.
class FileSystemWrapper : public FileSystem {
public:
    explicit FileSystemWrapper(std::shared_ptr<FileSystem> target) : target_(std::move(target)) {}
    Result<std::string> readFile(const Path& p) override { return target_->readFile(p); }
    Status writeFileAtomic(const Path& p, std::string_view d, mode_t m) override {
        return target_->writeFileAtomic(p, d, m);
    }
    Status copyFileExclusive(const Path& f, const Path& t, mode_t m) override {
        return target_->copyFileExclusive(f, t, m);
    }
    Status rename(const Path& f, const Path& t) override { return target_->rename(f, t); }
    Status removeFile(const Path& p) override { return target_->removeFile(p); }
    Status createDirectories(const Path& p) override { return target_->createDirectories(p); }
    Status setMode(const Path& p, mode_t m) override { return target_->setMode(p, m); }
    bool exists(const Path& p) override { return target_->exists(p); }
    bool isDirectory(const Path& p) override { return target_->isDirectory(p); }
    Result<std::vector<std::string>> listDirectory(const Path& p) override {
        return target_->listDirectory(p);
    }
    Result<FileStamp> stamp(const Path& p) override { return target_->stamp(p); }

protected:
    std::shared_ptr<FileSystem> target_;
};

} // namespace zerva
