// The workspace console's file rules.
#include "app/presenters/WorkspaceConsoleFiles.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zerva::WorkspaceConsoleFiles {

namespace {

std::string withoutTrailingSlashes(std::string path) {
    // A lone "/" is kept, so the file system root never becomes an empty path: "/a//" gives "/a"
    // and "///" gives "/".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// `path` is `root` or lies below it.
bool isWithin(const std::string& path, const std::string& root) {
    if (path == root) return true;
    // Appending "/" to the root "/" would give "//", which "/etc" does not start with. For other
    // roots the added slash keeps "/work2" out of "/work".
    if (root == "/") return Text::startsWith(path, "/");
    return Text::startsWith(path, root + "/");
}

std::string parentOf(const std::string& path) {
    const std::string trimmed = withoutTrailingSlashes(path);
    const size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    // "/a/b/" gives "/a". The second trim is for doubled slashes: "/a//b" is first cut to "/a/".
    return withoutTrailingSlashes(trimmed.substr(0, slash));
}

std::string joinPath(const std::string& folder, const std::string& name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Up to `limit` bytes from `fd`; stops early at the end of the file or on a read that would block.
std::string readAtMost(int fd, size_t limit, bool& failed) {
    std::string bytes;
    bytes.resize(limit);
    size_t used = 0;
    while (used < limit) {
        const ssize_t got = ::read(fd, bytes.data() + used, limit - used);
        if (got > 0) {
            used += static_cast<size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // Zero bytes means the end of the file; a negative count, a read that would block
        // included, marks the result as failed. The flag is left alone when the limit is reached,
        // so the caller must start it at false.
        failed = got < 0;
        break;
    }
    bytes.resize(used);
    return bytes;
}

} // namespace

std::string rootFolder(const std::string& rootPath) {
    const std::string trimmed = Text::trim(rootPath);
    return withoutTrailingSlashes(SessionStore::expandTilde(trimmed.empty() ? "~" : trimmed));
}

std::string parentWithin(const std::string& current, const std::string& root) {
    const std::string here = withoutTrailingSlashes(current);
    // `root` must come without a trailing "/", as rootFolder returns it, because it is compared as
    // text. With root "/a", "/a/b/c" gives "/a/b" and "/x" gives "/a".
    if (here.empty() || here == root || !isWithin(here, root)) return root;
    const std::string parent = parentOf(here);
    if (parent.empty() || !isWithin(parent, root)) return root;
    return parent;
}

std::vector<Item> list(const std::string& folder) {
    std::vector<Item> items;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return items;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // This also drops the "." and ".." entries that readdir reports.
        if (name.empty() || name.front() == '.') continue;
        Item item;
        item.name = name;
        item.path = joinPath(folder, name);
        struct stat info {};
        // lstat describes a link itself, so a link to a folder is listed as a file. If the call
        // fails, the entry stays with its defaults: a file of size 0.
        if (::lstat(item.path.c_str(), &info) == 0) {
            item.isDirectory = S_ISDIR(info.st_mode);
            item.size = item.isDirectory ? 0 : static_cast<int64_t>(info.st_size);
        }
        items.push_back(std::move(item));
    }
    ::closedir(dir);
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.isDirectory != b.isDirectory) return a.isDirectory;
        return Text::compareNatural(a.name, b.name) < 0;
    });
    return items;
}

std::string previewBody(const std::string& path, int64_t listedSize) {
    if (listedSize >= kPreviewByteLimit) return kPreviewNote;
    // Non-blocking, so opening a FIFO without a writer returns at once; no link is followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return kPreviewNote;
    struct stat info {};
    // The check is made on the open descriptor, so it holds for the very file that is read, even
    // if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return kPreviewNote;
    }
    bool failed = false;
    // One byte past the limit tells a file that grew since the listing from one that is just below it.
    const std::string bytes = readAtMost(fd, static_cast<size_t>(kPreviewByteLimit) + 1, failed);
    ::close(fd);
    // Reading 511999 bytes can pass; 512000 or 512001 gives the note. UTF-8 is checked on the
    // whole text, before it is cut.
    if (failed || static_cast<int64_t>(bytes.size()) >= kPreviewByteLimit || !Text::isValidUtf8(bytes))
        return kPreviewNote;
    return Text::graphemePrefix(bytes, kPreviewCharacterLimit);
}

std::string abbreviateHome(const std::string& path, const std::string& home) {
    const std::string base = withoutTrailingSlashes(home);
    if (base.empty() || base == "/") return path;
    if (path == base) return "~";
    // The slash in the test keeps "/home/u2" from matching "/home/u"; "/home/u/docs" gives
    // "~/docs".
    if (Text::startsWith(path, base + "/")) return "~" + path.substr(base.size());
    return path;
}

std::string diffRole(const std::string& line) {
    // File header lines starting with "+++" or "---" fall through to "inkSoft".
    if (Text::startsWith(line, "+") && !Text::startsWith(line, "+++")) return "statusPositive";
    if (Text::startsWith(line, "-") && !Text::startsWith(line, "---")) return "statusDanger";
    if (Text::startsWith(line, "@@")) return "accent";
    return "inkSoft";
}

} // namespace zerva::WorkspaceConsoleFiles
