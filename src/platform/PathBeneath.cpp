/*
 * Opens, creates, replaces and removes items by name relative to a folder descriptor, refusing to
 * pass through symbolic links. A relative path is first split and checked by beneathNames; open
 * then tries openat2 and falls back to walkNames, which opens one name at a time from the folder
 * before it. Results of both pass through notALink, and failures mostly through beneathError,
 * which gives links and escapes one common status. replaceFile and removeEntry take a single entry
 * name instead of a path, so they work directly in the caller's folder. Descriptors passed in as
 * plain ints stay the caller's and are not closed here.
 */
#include "platform/PathBeneath.hpp"

#include "platform/Random.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace zerva::PathBeneath {

namespace {

// Folders nested deeper than this are not removed (each level holds a descriptor while it is emptied).
constexpr int kMaxRemoveDepth = 256;

// Repeats a system call while a signal interrupts it. The result keeps the call's own type, and
// errno is still that of the last try, so callers must read it before making another call.
template <typename Call> auto beneathRetry(Call&& call) {
    decltype(call()) r;
    do {
        r = call();
    } while (r < 0 && errno == EINTR);
    return r;
}

Status beneathError(int err, std::string_view what) {
    std::string context = "open " + std::string(what);
    switch (err) {
    // ELOOP is what O_NOFOLLOW and RESOLVE_NO_SYMLINKS give for a link, EXDEV what RESOLVE_BENEATH
    // gives for leaving the folder; both count as a refusal, not as an I/O failure.
    case ELOOP:
    case EXDEV:
        return Status::error(Status::Code::permissionDenied,
                             context + ": a symbolic link or a way out of its folder is on the path");
    case ENAMETOOLONG:
        return Status::error(Status::Code::invalidArgument, context + ": " + std::strerror(err));
    default:
        return Status::fromErrno(err, context);
    }
}

// The names of `relative`, or none when one is empty, "." or "..".
bool beneathNames(std::string_view relative, std::vector<std::string>& names) {
    names.clear();
    // An empty text succeeds with no names, which walkNames takes to mean the folder itself.
    if (relative.empty()) return true;
    size_t start = 0;
    for (;;) {
        size_t slash = relative.find('/', start);
        std::string_view name =
            relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
        // "a/b" gives two names, while "/a", "a//b" and "a/" each yield an empty name and fail. On
        // failure `names` may already hold the earlier ones, so it must not be used.
        if (name.empty() || name == "." || name == ".." || name.size() > kMaxNameBytes) return false;
        names.emplace_back(name);
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// Called once beneathNames has refused the path; it scans again only to tell a name that is too
// long from one that is malformed. A name of 256 bytes anywhere gets the length message, even if
// another name is "..".
Status invalidRelative(std::string_view relative) {
    for (size_t start = 0;;) {
        size_t slash = relative.find('/', start);
        std::string_view name =
            relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (name.size() > kMaxNameBytes) return beneathError(ENAMETOOLONG, relative);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return Status::error(Status::Code::invalidArgument,
                         "open " + std::string(relative) + ": not a plain relative path");
}

// The opened item must not be a link (an O_PATH open of one returns the link itself).
Result<FileDescriptor> notALink(FileDescriptor fd, std::string_view what) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Status::fromErrno(errno, "stat " + std::string(what));
    if (S_ISLNK(st.st_mode)) return beneathError(ELOOP, what);
    return fd;
}

// ENOTDIR from an O_NOFOLLOW | O_DIRECTORY open may mean a link stands there: say which.
int walkError(int at, const std::string& name, int err) {
    // This second look only chooses the error to report: the open has already failed, so a change
    // of the entry in between grants nothing.
    struct stat st {};
    if (err == ENOTDIR && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return ELOOP;
    return err;
}

Result<FileDescriptor> walkNames(int rootFd, const std::vector<std::string>& names, int flags, mode_t mode,
                                 std::string_view what) {
    flags |= O_CLOEXEC | O_NOFOLLOW;
    if (names.empty()) {
        // Opening "." makes a new open file description with the caller's flags, which a dup of
        // rootFd would not: it would share the old access mode and position.
        int fd = beneathRetry([&] { return ::openat(rootFd, ".", flags, mode); });
        if (fd < 0) return beneathError(errno, what);
        return notALink(FileDescriptor(fd), what);
    }
    FileDescriptor folder;
    int at = rootFd;
    // Opens every name but the last: for "a/b/c", a from rootFd and b from a, leaving c to the
    // open below. O_PATH asks for no read permission on these folders.
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        int fd = beneathRetry(
            [&] { return ::openat(at, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
        if (fd < 0) return beneathError(walkError(at, names[i], errno), what);
        auto checked = notALink(FileDescriptor(fd), what);
        if (!checked) return checked.status();
        // `folder` owns the descriptor and `at` only borrows its number, so `at` must be set anew
        // after each move; rootFd is borrowed too.
        folder = std::move(checked).value();
        at = folder.get();
    }
    // The caller's flags and mode apply to the last name alone, so O_CREAT can create the final
    // entry but no missing folder before it.
    int fd = beneathRetry([&] { return ::openat(at, names.back().c_str(), flags, mode); });
    if (fd < 0) return beneathError(walkError(at, names.back(), errno), what);
    return notALink(FileDescriptor(fd), what);
}

} // namespace

Result<FileDescriptor> openRoot(const std::string& absolute) {
    if (absolute.empty() || absolute.front() != '/') return beneathError(EINVAL, absolute);
    int slash = beneathRetry([] { return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); });
    if (slash < 0) return beneathError(errno, "/");
    FileDescriptor top(slash);
    // The leading slash is dropped because the names are looked up from the descriptor of "/":
    // "/srv/data/" becomes "srv/data", and "/" becomes the empty text, which opens the root
    // itself.
    std::string_view rest = std::string_view(absolute).substr(1);
    while (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    return open(top.get(), rest, O_RDONLY | O_DIRECTORY);
}

Result<FileDescriptor> openByWalk(int rootFd, std::string_view relative, int flags, mode_t mode) {
    std::vector<std::string> names;
    if (!beneathNames(relative, names)) return invalidRelative(relative);
    return walkNames(rootFd, names, flags, mode, relative);
}

Result<FileDescriptor> open(int rootFd, std::string_view relative, int flags, mode_t mode) {
    std::vector<std::string> names;
    if (!beneathNames(relative, names)) return invalidRelative(relative);
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // openat2 rejects a non-zero mode with EINVAL when nothing is to be created, where openat
    // ignores it.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // The kernel refuses an empty path, so "." stands for the folder itself; the copy also ends in
    // the null byte that a string_view need not have.
    std::string text = relative.empty() ? std::string(".") : std::string(relative);
    long fd = beneathRetry([&] { return ::syscall(SYS_openat2, rootFd, text.c_str(), &how, sizeof how); });
    // The check still matters here: with O_PATH and O_NOFOLLOW, openat2 may return a descriptor of
    // a final link itself.
    if (fd >= 0) return notALink(FileDescriptor(static_cast<int>(fd)), relative);
    // A kernel before 5.6, or a sandbox that refuses the call: the walk is as strict.
    if (errno == ENOSYS || errno == EPERM || errno == E2BIG)
        return walkNames(rootFd, names, flags, mode, relative);
    // EAGAIN: the kernel could not rule out a concurrent rename; the walk settles it name by name.
    if (errno == EAGAIN) return walkNames(rootFd, names, flags, mode, relative);
    return beneathError(errno, relative);
}

Result<FileDescriptor> makeFolders(int rootFd, std::string_view relative, mode_t mode) {
    std::vector<std::string> names;
    if (!beneathNames(relative, names)) return invalidRelative(relative);
    auto current = openByWalk(rootFd, "", O_RDONLY | O_DIRECTORY);
    if (!current) return current;
    FileDescriptor folder = std::move(current).value();
    for (const auto& name : names) {
        // EEXIST is accepted whether the entry is old or was made a moment ago by another process;
        // the open that follows decides if it is a folder. An existing folder keeps its mode, and
        // folders made before a later failure stay.
        if (::mkdirat(folder.get(), name.c_str(), mode) != 0 && errno != EEXIST)
            return Status::fromErrno(errno, "mkdir " + std::string(relative));
        int fd = beneathRetry([&] {
            return ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        });
        if (fd < 0) {
            // Saved first, since the fstatat below may overwrite errno.
            int err = errno;
            struct stat st {};
            // A file where a folder was asked for is no link trouble: say what is there.
            if ((err == ENOTDIR || err == ELOOP) &&
                ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode))
                return Status::error(Status::Code::alreadyExists, "mkdir " + std::string(relative) + ": " +
                                                                      name + " exists and is not a folder");
            return beneathError(walkError(folder.get(), name, err), relative);
        }
        // The parent is given up only once the child is open, and the next name is looked up in
        // the child.
        folder = FileDescriptor(fd);
    }
    return folder;
}

Result<std::string> pathOf(int fd) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string buffer(4096, '\0');
    for (;;) {
        ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0) return Status::fromErrno(errno, "readlink " + link);
        // readlink cuts a long result without an error, so a completely filled buffer may hold
        // only part of the path: 4096 bytes returned into 4096 means another try with 8192.
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            // Descriptors of pipes and sockets read as text such as "pipe:[...]", which has no
            // leading slash.
            if (buffer.empty() || buffer.front() != '/')
                return Status::error(Status::Code::notFound, link + " names no path");
            return buffer;
        }
        if (buffer.size() >= (1u << 20))
            return Status::error(Status::Code::invalidArgument, link + ": too long");
        buffer.resize(buffer.size() * 2);
    }
}

namespace {

// One entry of a folder: not empty, not "." or "..", no slash. std::find, not name.find: g++ 12 takes the
// inlined memchr's bound there for one past any object and stops the build.
bool isEntryName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           std::find(name.begin(), name.end(), '/') == name.end();
}

} // namespace

Status replaceFile(int dirFd, const std::string& name, std::string_view data, mode_t mode) {
    if (!isEntryName(name))
        return Status::error(Status::Code::invalidArgument, "write " + name + ": not a file name");
    if (name.size() > kMaxNameBytes) return beneathError(ENAMETOOLONG, name);
    // 19 bytes whatever the length of `name`, and in the same folder, so the rename stays within
    // one file system.
    const std::string tmp = ".zerva-" + Uuid::makeLower().substr(0, 8) + ".tmp";
    int fd = beneathRetry([&] {
        // O_EXCL fails on any existing entry, a link included, so data goes only into a file
        // created here. That failure returns at once, without the cleanup below, which would
        // delete someone else's file.
        return ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    });
    if (fd < 0) return Status::fromErrno(errno, "create " + tmp);
    ::fchmod(fd, mode); // the umask must not change what the caller asked for
    // Holds the first failure; later steps are skipped once it is set, except the close.
    Status st;
    for (size_t done = 0; st.ok() && done < data.size();) {
        // A write may take only part: after 4096 of 10000 bytes, the next round offers the
        // remaining 5904. Empty data skips the loop and leaves an empty file.
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            st = Status::fromErrno(errno, "write " + name);
        else
            done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the name pointing at
    // an incomplete file.
    if (st.ok() && ::fsync(fd) != 0) st = Status::fromErrno(errno, "fsync " + name);
    if (::close(fd) != 0 && st.ok()) st = Status::fromErrno(errno, "close " + name);
    if (st.ok() && ::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0)
        st = Status::fromErrno(errno, "rename " + name);
    if (!st.ok()) {
        ::unlinkat(dirFd, tmp.c_str(), 0);
        return st;
    }
    ::fsync(dirFd);
    return Status::success();
}

namespace {

Status removeBeneath(int dirFd, const std::string& name, int depth) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Status::fromErrno(errno, "remove " + name);
    // The entry was examined without following it, so a link to a folder lands here and only the
    // link goes.
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dirFd, name.c_str(), 0) != 0) return Status::fromErrno(errno, "remove " + name);
        return Status::success();
    }
    // The top entry has depth 0, so folders at depths 0 to 255 are entered and one at 256 is
    // refused, though files at that depth are still removed.
    if (depth >= kMaxRemoveDepth)
        return Status::error(Status::Code::invalidArgument, "remove " + name + ": folders nested too deep");
    int fd = beneathRetry(
        [&] { return ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) return beneathError(walkError(dirFd, name, errno), name);
    FileDescriptor folder(fd);
    std::vector<std::string> children;
    {
        // closedir closes the descriptor its stream was given, so the stream gets a duplicate and
        // `folder` stays open for removing the children.
        int listed = ::dup(folder.get());
        if (listed < 0) return Status::fromErrno(errno, "remove " + name);
        DIR* dir = ::fdopendir(listed);
        if (!dir) {
            ::close(listed);
            return Status::fromErrno(errno, "remove " + name);
        }
        // All names are collected before anything is removed, so the listing is not disturbed by
        // its own deletions and the stream is closed before the recursion.
        while (dirent* entry = ::readdir(dir)) {
            std::string child = entry->d_name;
            if (child != "." && child != "..") children.push_back(std::move(child));
        }
        ::closedir(dir);
    }
    // The first failure stops the work; entries already removed are not restored. The folder
    // itself comes last because AT_REMOVEDIR requires it to be empty.
    for (const auto& child : children)
        if (Status removed = removeBeneath(folder.get(), child, depth + 1); !removed.ok()) return removed;
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) return Status::fromErrno(errno, "remove " + name);
    return Status::success();
}

} // namespace

Status removeEntry(int dirFd, const std::string& name) {
    if (!isEntryName(name))
        return Status::error(Status::Code::invalidArgument, "remove " + name + ": not a file name");
    return removeBeneath(dirFd, name, 0);
}

} // namespace zerva::PathBeneath
