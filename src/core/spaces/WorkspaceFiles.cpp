/*
 * Reads, classifies and unlinks single entries below a root folder, walking the path one folder at
 * a time by descriptor. openParent does the walk and returns the open folder plus the last name;
 * the public functions then act on that name relative to the descriptor, so renaming a folder or
 * swapping it for a link after the walk cannot redirect them. Failures come back as nullopt, none
 * or false, without the reason.
 */
#include "core/spaces/WorkspaceFiles.hpp"

#include "platform/Text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zerva::WorkspaceFiles {

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    // Closes the folder it held before taking the new one; openParent's loop relies on this to
    // keep at most two descriptors open however deep the path is.
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Repeats a call only while it fails with EINTR; f must return a signed value that is negative on
// failure, with errno set.
template <typename F> auto retryEintr(F&& f) {
    for (;;) {
        auto r = f();
        if (r >= 0 || errno != EINTR) return r;
    }
}

// The folder that holds the last component, opened through real folders only, and that component's name.
struct Parent {
    Fd dir;
    std::string name;
};

std::optional<Parent> openParent(const std::string& root, const std::string& relativePath) {
    if (root.empty() || relativePath.empty() || relativePath.front() == '/') return std::nullopt;
    std::vector<std::string> parts;
    // Empty and "." parts are dropped, so "a//./b" becomes a, b. A NUL is refused because c_str()
    // would end the name there and address another entry.
    for (auto& part : Text::split(relativePath, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == ".." || part.find('\0') != std::string::npos) return std::nullopt;
        parts.push_back(std::move(part));
    }
    if (parts.empty()) return std::nullopt;
    // The root is the caller's own folder (the repository's top folder as git named it).
    Fd dir(retryEintr([&] { return ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (dir.get() < 0) return std::nullopt;
    // Stops before the last part: for "a/b/c" it opens a, then b in a, and returns c unopened.
    // O_NOFOLLOW guards just the final component of a path, hence one openat per folder.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        Fd next(retryEintr([&] {
            return ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }));
        if (next.get() < 0) return std::nullopt;
        dir = std::move(next);
    }
    return Parent{std::move(dir), parts.back()};
}

} // namespace

std::optional<std::string> readRegularFile(const std::string& root, const std::string& relativePath,
                                           size_t maxBytes) {
    auto parent = openParent(root, relativePath);
    if (!parent) return std::nullopt;
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    Fd fd(retryEintr([&] {
        return ::openat(parent->dir.get(), parent->name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    // Checked on the open descriptor, so the type and size belong to the very file that is read
    // below.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<uint64_t>(st.st_size) > maxBytes) return std::nullopt;
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = retryEintr([&] { return ::read(fd.get(), buf, sizeof buf); });
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > maxBytes) return std::nullopt; // grew while we read it
    }
    return data;
}

EntryKind entryKind(const std::string& root, const std::string& relativePath) {
    auto parent = openParent(root, relativePath);
    if (!parent) return EntryKind::none;
    struct stat st {};
    if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return EntryKind::none;
    return S_ISDIR(st.st_mode) ? EntryKind::folder : EntryKind::file;
}

bool entryExists(const std::string& root, const std::string& relativePath) {
    return entryKind(root, relativePath) != EntryKind::none;
}

bool removeEntry(const std::string& root, const std::string& relativePath) {
    auto parent = openParent(root, relativePath);
    if (!parent) return false;
    struct stat st {};
    if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // A folder may hold what no checkpoint recorded (a nested repository, ignored files): never removed.
    if (S_ISDIR(st.st_mode)) return false;
    // Without AT_REMOVEDIR this is an unlink, so an empty folder that took the name after the
    // check is not removed as rmdir would do.
    return ::unlinkat(parent->dir.get(), parent->name.c_str(), 0) == 0;
}

} // namespace zerva::WorkspaceFiles
