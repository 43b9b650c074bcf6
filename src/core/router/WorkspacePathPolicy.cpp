/*
 * Turns a path into link-free text, compares that text with lists of allowed and denied folders,
 * and opens what passed. The constructor fills the lists with normalised folders, and later
 * judgements go through allowsResolved, which expects text that is already resolved. The opening
 * methods keep a fixed order: check the path, pick the root that holds it with rootOf, open
 * beneath that root, ask the kernel where the opened descriptor is, and judge that place again. A
 * failed step hands back an error and no descriptor.
 */
#include "core/router/WorkspacePathPolicy.hpp"

#include "core/router/PathInput.hpp"
#include "core/safety/CredentialPaths.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/PathBeneath.hpp"
#include "platform/Paths.hpp"
#include "platform/Text.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace zerva {

namespace {

// The kernel's own limit on links followed in one walk.
constexpr int kMaxLinkHops = 40;

// Keeps ".." because its meaning depends on links that only the walk can see: "/a//./b/../c/"
// gives a, b, .., c.
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    for (auto& piece : Text::split(path, '/'))
        if (!piece.empty() && piece != ".") out.push_back(std::move(piece));
    return out;
}

// Joins the names in [from, to), each with a leading "/". An empty range gives empty text, not
// "/", so callers handle the root themselves.
std::string joinFrom(const std::vector<std::string>& comps, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i)
        out += "/" + comps[i];
    return out;
}

std::string childOf(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string absoluteText(std::string_view path) {
    if (Text::startsWith(path, "/")) return std::string(path);
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    if (ec || cwd.empty()) cwd = "/";
    return cwd + "/" + std::string(path);
}

std::optional<std::string> realPath(const std::string& path, int& err) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer)) return std::string(buffer);
    err = errno;
    return std::nullopt;
}

std::optional<std::string> readLink(const std::string& path) {
    std::string buffer(PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    // readlink neither ends the text with a NUL nor reports truncation, so a completely filled
    // buffer counts as a failure rather than as a possibly shortened target.
    if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

// Lets the kernel resolve the deepest existing prefix and adds the missing names as text. With
// "/a/link" pointing to "/b" and no "new" there, "/a/link/new/x" fails twice, then "/a/link" gives
// "/b" and the result is "/b/new/x". `hops` counts restarts through dangling links and through
// climbing text alike, so the recursion ends.
std::optional<std::string> resolveAbsolute(const std::string& absolute, int hops) {
    if (hops > kMaxLinkHops) return std::nullopt;
    std::vector<std::string> comps = components(absolute);
    // The longest prefix the kernel can walk.
    size_t existing = comps.size();
    std::string base;
    for (;;) {
        int err = 0;
        std::string prefix = existing == 0 ? "/" : joinFrom(comps, 0, existing);
        if (auto real = realPath(prefix, err)) {
            base = std::move(*real);
            break;
        }
        // A name longer than the file system allows exists nowhere; its open says so.
        if ((err != ENOENT && err != ENOTDIR && err != ENAMETOOLONG) || existing == 0) return std::nullopt;
        // Only errors that mean "not there" shorten the prefix. A denied search or a link loop
        // ends the walk above, because the true location is then unknown.
        --existing;
    }
    if (existing == comps.size()) return base;
    const std::string& first = comps[existing];
    // "file/.." cannot be walked; do not guess what was meant.
    if (first == "..") return std::nullopt;
    std::string rest = joinFrom(comps, existing + 1, comps.size());
    struct stat st {};
    std::string candidate = childOf(base, first);
    if (::lstat(candidate.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // A dangling link: whatever is created through it appears at its target.
        auto target = readLink(candidate);
        if (!target) return std::nullopt;
        // A relative target counts from the folder holding the link. With base "/a", target
        // "../b/new" and rest "/x", the next pass starts from "/a/../b/new/x".
        std::string next = Text::startsWith(*target, "/") ? *target : base + "/" + *target;
        return resolveAbsolute(next + rest, hops + 1);
    }
    std::string joined = WorkspacePathPolicy::standardize(candidate + rest);
    // Text that climbed back out of the missing part may now name existing items (and links) again.
    bool climbs = false;
    // For "/a/gone/../link" the joined text is "/a/link", which may be an existing link; returning
    // it without a second pass would hide where it leads.
    for (size_t i = existing + 1; i < comps.size(); ++i)
        climbs = climbs || comps[i] == "..";
    return climbs ? resolveAbsolute(joined, hops + 1) : joined;
}

// Compares whole names: the added "/" keeps "/home/ab" out of "/home/a". Both sides must already
// be resolved, since a link is not noticed here.
bool within(const std::string& path, const std::string& folder) {
    if (path == folder) return true;
    if (!folder.empty() && folder.back() == '/') return Text::startsWith(path, folder);
    return Text::startsWith(path, folder + "/");
}

// Falls back to plain text instead of failing, so a denied folder that cannot be resolved still
// stays on the list.
std::string normalisedFolder(const std::string& folder) {
    if (auto resolved = WorkspacePathPolicy::resolve(folder)) return *resolved;
    return WorkspacePathPolicy::standardize(absoluteText(folder));
}

} // namespace

std::string WorkspacePathPolicy::lexicalPath(std::string_view path) {
    return standardize(absoluteText(path));
}

// Traced on "/../a/./b/../c/": the first ".." finds nothing to remove, "b" is added and removed
// again, and "/a/c" remains.
std::string WorkspacePathPolicy::standardize(std::string_view absolutePath) {
    std::vector<std::string> out;
    for (auto& comp : components(absolutePath)) {
        if (comp == "..") {
            if (!out.empty()) out.pop_back();
        } else {
            out.push_back(std::move(comp));
        }
    }
    std::string text = joinFrom(out, 0, out.size());
    return text.empty() ? "/" : text;
}

std::optional<std::string> WorkspacePathPolicy::resolve(std::string_view path) {
    if (PathInput::hasControlByte(path)) return std::nullopt;
    return resolveAbsolute(absoluteText(path), 0);
}

std::optional<std::string> WorkspacePathPolicy::resolveEntry(std::string_view path) {
    // The kept name goes to the kernel as it is: a NUL in it would cut it off after the checks.
    if (PathInput::hasControlByte(path)) return std::nullopt;
    std::string absolute = absoluteText(path);
    std::vector<std::string> comps = components(absolute);
    // The root and a trailing ".." have no name to keep, so they are resolved in full. A trailing
    // "/" is lost in the split, so "link/" still means the link itself.
    if (comps.empty() || comps.back() == "..") return resolve(absolute);
    auto folder = resolveAbsolute(joinFrom(comps, 0, comps.size() - 1), 0);
    if (!folder) return std::nullopt;
    return childOf(*folder, comps.back());
}

// home_ comes first because the lists are built from it. Folders are normalised here, since
// allowsResolved compares text only and would miss one reached through a link.
WorkspacePathPolicy::WorkspacePathPolicy(const Folders& folders) {
    home_ = normalisedFolder(folders.home);
    const std::string& home = home_;
    std::string dataRoot = normalisedFolder(folders.dataRoot);
    std::string temp = normalisedFolder(folders.temp);

    media_.push_back(normalisedFolder(home + "/.gemini/antigravity/brain"));
    // The data root is denied further down, yet its media folder stays readable because
    // allowsResolved looks at media_ before denied_ for reads.
    media_.push_back(normalisedFolder(dataRoot + "/CodexWorkMedia"));
    for (const char* sub : {"media", "uploads", "images", "artifacts", "screenshots", "image_cache"})
        media_.push_back(normalisedFolder(home + "/.hermes/" + sub));

    for (std::string_view sub : CredentialPaths::kBelowHome)
        denied_.push_back(normalisedFolder(home + std::string(sub)));
    denied_.push_back(dataRoot);
    for (const auto& extra : folders.extraDenied)
        denied_.push_back(normalisedFolder(extra));
    for (const char* system : {"/etc", "/private/etc", "/System", "/usr", "/bin", "/sbin"})
        denied_.push_back(normalisedFolder(system));

    std::vector<std::string> userFolders;
    for (const char* sub : {"/Desktop", "/Documents", "/Downloads", "/code"})
        userFolders.push_back(normalisedFolder(home + sub));
    // Home as a whole is readable but is no write root: changes are limited to the user folders
    // above, the temporary folders and the workspaces.
    readRoots_.push_back(home);
    readRoots_.insert(readRoots_.end(), userFolders.begin(), userFolders.end());
    writeRoots_ = userFolders;
    for (const char* tmp : {"", "/tmp", "/private/tmp"}) {
        std::string folder = *tmp ? normalisedFolder(tmp) : temp;
        readRoots_.push_back(folder);
        writeRoots_.push_back(folder);
    }
    readRoots_.push_back(normalisedFolder("/var/folders"));
    if (folders.tmpdir && !folders.tmpdir->empty()) readRoots_.push_back(normalisedFolder(*folders.tmpdir));
    readRoots_.push_back(normalisedFolder("/private/var/folders"));
    for (const auto& workspace : folders.workspaces) {
        std::string folder = normalisedFolder(SessionStore::expandTilde(workspace));
        // Compared after normalising, so a link to home is dropped too. Keeping it would turn all
        // of home into a write root.
        if (folder == home) continue;
        readRoots_.push_back(folder);
        writeRoots_.push_back(folder);
    }
}

WorkspacePathPolicy WorkspacePathPolicy::forCurrentUser(const std::vector<std::string>& workspaces,
                                                        const std::optional<std::string>& configFolder) {
    Folders folders;
    folders.home = Paths::homeDirectory().string();
    folders.dataRoot = Paths::dataRoot().string();
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir && *tmpdir) folders.tmpdir = std::string(tmpdir);
    folders.temp = folders.tmpdir.value_or("/tmp");
    folders.workspaces = workspaces;
    // A text comparison is enough: the data root is denied anyway, and a differently spelled path
    // to it would only add a duplicate.
    if (configFolder && standardize(absoluteText(*configFolder)) != standardize(folders.dataRoot))
        folders.extraDenied.push_back(*configFolder);
    return WorkspacePathPolicy(folders);
}

// The order decides the answer: credential names, media folders for reads, denied folders, then
// the allowed roots. A picture in the data root's media folder can be read but not written, since
// changes skip the media step and then meet the denied data root. What no root holds is refused.
bool WorkspacePathPolicy::allowsResolved(const std::string& p, bool writeOperation,
                                         bool deleteOperation) const {
    const bool mutating = writeOperation || deleteOperation;
    // Credentials by their own name, wherever they lie (a media folder too).
    if (CredentialPaths::kindOfName(p)) return false;
    if (!mutating)
        for (const auto& folder : media_)
            if (within(p, folder)) return true;
    for (const auto& folder : denied_)
        if (within(p, folder)) return false;
    if (mutating) {
        // These limits matter when a workspace lies above home. With home "/home/u" and workspace
        // "/home", both "/home/u" and "/home/u/.profile" are refused here although a write root
        // holds them; "/home/u/notes" goes on to the root check.
        if (p == home_) return false;
        auto slash = p.rfind('/');
        std::string parent = slash == 0 ? "/" : p.substr(0, slash);
        if (parent == home_ && p.compare(slash + 1, 1, ".") == 0) return false;
    }
    const auto& roots = mutating ? writeRoots_ : readRoots_;
    // The contents of a root may be removed, but not the root itself. makeFolders, openForWriting
    // and openForRemoval pass both flags, so a root is refused as their target too.
    if (deleteOperation)
        for (const auto& root : roots)
            if (p == root) return false;
    for (const auto& root : roots)
        if (within(p, root)) return true;
    return false;
}

std::optional<std::string> WorkspacePathPolicy::checkedPath(std::string_view path, bool writeOperation,
                                                            bool deleteOperation) const {
    auto resolved = resolve(path);
    if (!resolved || !allowsResolved(*resolved, writeOperation, deleteOperation)) return std::nullopt;
    return resolved;
}

std::optional<std::string> WorkspacePathPolicy::checkedEntryPath(std::string_view path) const {
    auto entry = resolveEntry(path);
    if (!entry || !allowsResolved(*entry, true, true)) return std::nullopt;
    struct stat st {};
    // A missing item passes this step and its path is returned. A link in a loop has no resolvable
    // target and is refused.
    if (::lstat(entry->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        auto target = resolve(*entry);
        if (!target || !allowsResolved(*target, false, false)) return std::nullopt;
    }
    return entry;
}

// With read roots "/home/u" and "/home/u/code", "/home/u/code/a" is opened beneath the second. On
// equal length the first found is kept. Media folders count only for reads, matching
// allowsResolved.
std::optional<std::string> WorkspacePathPolicy::rootOf(const std::string& resolved, bool mutating) const {
    std::optional<std::string> best;
    auto consider = [&](const std::vector<std::string>& roots) {
        for (const auto& root : roots)
            if (within(resolved, root) && (!best || root.size() > best->size())) best = root;
    };
    if (mutating) {
        consider(writeRoots_);
    } else {
        consider(readRoots_);
        consider(media_);
    }
    return best;
}

namespace {

Status policyRefusal() {
    return Status::error(Status::Code::permissionDenied,
                         "Access denied: path outside allowed workspace roots");
}

// `path` below `root`, as names joined by "/" ("" for the root itself).
std::string belowRoot(const std::string& path, const std::string& root) {
    // `path` must lie within `root`. "/a/b/c" below "/a" gives "b/c"; a root of "/" already ends
    // in the slash, so nothing more is skipped and the result is "a/b/c".
    if (path == root) return "";
    return path.substr(root.size() + (root.back() == '/' ? 0 : 1));
}

std::string folderOfPath(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string nameOfPath(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A root that does not exist yet (a "code" folder never made) is made from the nearest folder above it
// that does, as writing below it always made it.
Result<FileDescriptor> rootMadeIfMissing(const std::string& root) {
    auto opened = PathBeneath::openRoot(root);
    if (opened || opened.status().code() != Status::Code::notFound) return opened;
    // For a missing "/home/u/code" with "/home/u" present, the first step opens "/home/u" and
    // makes "code" beneath it. folderOfPath("/") is "/" again, so the test for "/" below is what
    // ends the climb.
    for (std::string above = folderOfPath(root);; above = folderOfPath(above)) {
        auto base = PathBeneath::openRoot(above);
        if (base) return PathBeneath::makeFolders(base->get(), belowRoot(root, above), 0777);
        if (base.status().code() != Status::Code::notFound || above == "/") return base;
    }
}

} // namespace

Result<WorkspacePathPolicy::OpenedItem>
WorkspacePathPolicy::openFolder(const std::string& folder, const std::string& name, bool writeOperation,
                                bool deleteOperation, bool make) const {
    const std::string entry = name.empty() ? folder : childOf(folder, name);
    auto root = rootOf(entry, writeOperation || deleteOperation);
    // The root is chosen for the entry, not its folder. When the entry is itself a root, its
    // folder lies above that root and is refused, which also keeps belowRoot's precondition.
    if (!root || !within(folder, *root)) return policyRefusal();
    auto rootFd = make ? rootMadeIfMissing(*root) : PathBeneath::openRoot(*root);
    if (!rootFd) return rootFd.status();
    const std::string relative = belowRoot(folder, *root);
    auto opened = make ? PathBeneath::makeFolders(rootFd->get(), relative, 0777)
                       : PathBeneath::open(rootFd->get(), relative, O_RDONLY | O_DIRECTORY);
    if (!opened) return opened.status();
    auto where = PathBeneath::pathOf(opened->get());
    if (!where) return policyRefusal();
    // The folder's present path is judged together with the name to be used in it, so a folder
    // since moved to a refused place is caught. The returned path is then the entry's, while the
    // descriptor is the folder's.
    std::string now = name.empty() ? *where : childOf(*where, name);
    if (!allowsResolved(now, writeOperation, deleteOperation)) return policyRefusal();
    return OpenedItem{std::move(opened).value(), std::move(now)};
}

Result<WorkspacePathPolicy::OpenedItem> WorkspacePathPolicy::openChecked(std::string_view path,
                                                                         bool writeOperation,
                                                                         bool deleteOperation,
                                                                         int flags) const {
    auto resolved = checkedPath(path, writeOperation, deleteOperation);
    if (!resolved) return policyRefusal();
    auto root = rootOf(*resolved, writeOperation || deleteOperation);
    if (!root) return policyRefusal();
    auto rootFd = PathBeneath::openRoot(*root);
    if (!rootFd) return rootFd.status();
    auto opened = PathBeneath::open(rootFd->get(), belowRoot(*resolved, *root), flags);
    if (!opened) return opened.status();
    // What was opened is judged where it is now, whatever happened to the names on the way.
    auto where = PathBeneath::pathOf(opened->get());
    if (!where || !allowsResolved(*where, writeOperation, deleteOperation)) return policyRefusal();
    return OpenedItem{std::move(opened).value(), std::move(where).value()};
}

Result<WorkspacePathPolicy::OpenedItem> WorkspacePathPolicy::makeFolders(std::string_view path) const {
    auto resolved = checkedPath(path, true, true);
    if (!resolved) return policyRefusal();
    return openFolder(*resolved, "", true, true, true);
}

Result<WorkspacePathPolicy::OpenedEntry> WorkspacePathPolicy::openForWriting(std::string_view path) const {
    auto resolved = checkedPath(path, true, true);
    if (!resolved) return policyRefusal();
    // Taken from the resolved path, so a final link gives the name of its target, and the folder
    // opened below is the target's folder.
    const std::string name = nameOfPath(*resolved);
    // resolve treats an over-long name as missing, so it can arrive here. Testing it before
    // openFolder keeps folders from being made for a write that cannot succeed.
    if (name.size() > PathBeneath::kMaxNameBytes)
        return Status::error(Status::Code::invalidArgument, "File name too long: at most " +
                                                                std::to_string(PathBeneath::kMaxNameBytes) +
                                                                " bytes");
    auto folder = openFolder(folderOfPath(*resolved), name, true, true, true);
    if (!folder) return folder.status();
    return OpenedEntry{std::move(folder.value().fd), name, std::move(folder.value().path)};
}

Result<WorkspacePathPolicy::OpenedEntry> WorkspacePathPolicy::openForRemoval(std::string_view path) const {
    auto entry = checkedEntryPath(path);
    if (!entry) return policyRefusal();
    const std::string name = nameOfPath(*entry);
    auto folder = openFolder(folderOfPath(*entry), name, true, true, false);
    if (!folder) return folder.status();
    OpenedEntry out{std::move(folder.value().fd), name, std::move(folder.value().path)};
    // The link there now, not the one checked before: its target must pass the read rules.
    struct stat st {};
    // Looking through the descriptor reads the entry of the very folder that passed the rules,
    // even if its path has since been renamed.
    if (::fstatat(out.folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        std::string target(PATH_MAX, '\0');
        ssize_t n = ::readlinkat(out.folder.get(), name.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<size_t>(n) >= target.size()) return policyRefusal();
        target.resize(static_cast<size_t>(n));
        // A relative target counts from where the folder is now, which out.path holds, not from
        // the path the request named.
        std::string absolute = Text::startsWith(target, "/") ? target : folderOfPath(out.path) + "/" + target;
        auto resolvedTarget = resolve(absolute);
        if (!resolvedTarget || !allowsResolved(*resolvedTarget, false, false)) return policyRefusal();
    }
    return out;
}

} // namespace zerva
