#include "core/router/WorkspacePathPolicy.hpp"

#include "core/router/PathInput.hpp"
#include "core/safety/CredentialFolders.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Paths.hpp"
#include "platform/Text.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace zerva {

namespace {

// The kernel's own limit on links followed in one walk.
constexpr int kMaxLinkHops = 40;

std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    for (auto& piece : Text::split(path, '/'))
        if (!piece.empty() && piece != ".") out.push_back(std::move(piece));
    return out;
}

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
    if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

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
        if ((err != ENOENT && err != ENOTDIR) || existing == 0) return std::nullopt;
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
        std::string next = Text::startsWith(*target, "/") ? *target : base + "/" + *target;
        return resolveAbsolute(next + rest, hops + 1);
    }
    std::string joined = WorkspacePathPolicy::standardize(candidate + rest);
    // Text that climbed back out of the missing part may now name existing items (and links) again.
    bool climbs = false;
    for (size_t i = existing + 1; i < comps.size(); ++i)
        climbs = climbs || comps[i] == "..";
    return climbs ? resolveAbsolute(joined, hops + 1) : joined;
}

bool within(const std::string& path, const std::string& folder) {
    if (path == folder) return true;
    if (!folder.empty() && folder.back() == '/') return Text::startsWith(path, folder);
    return Text::startsWith(path, folder + "/");
}

std::string normalisedFolder(const std::string& folder) {
    if (auto resolved = WorkspacePathPolicy::resolve(folder)) return *resolved;
    return WorkspacePathPolicy::standardize(absoluteText(folder));
}

} // namespace

std::string WorkspacePathPolicy::lexicalPath(std::string_view path) {
    return standardize(absoluteText(path));
}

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
    if (comps.empty() || comps.back() == "..") return resolve(absolute);
    auto folder = resolveAbsolute(joinFrom(comps, 0, comps.size() - 1), 0);
    if (!folder) return std::nullopt;
    return childOf(*folder, comps.back());
}

WorkspacePathPolicy::WorkspacePathPolicy(const Folders& folders) {
    home_ = normalisedFolder(folders.home);
    const std::string& home = home_;
    std::string dataRoot = normalisedFolder(folders.dataRoot);
    std::string temp = normalisedFolder(folders.temp);

    media_.push_back(normalisedFolder(home + "/.gemini/antigravity/brain"));
    media_.push_back(normalisedFolder(dataRoot + "/CodexWorkMedia"));
    for (const char* sub : {"media", "uploads", "images", "artifacts", "screenshots", "image_cache"})
        media_.push_back(normalisedFolder(home + "/.hermes/" + sub));

    for (std::string_view sub : CredentialFolders::kBelowHome)
        denied_.push_back(normalisedFolder(home + std::string(sub)));
    denied_.push_back(dataRoot);
    for (const auto& extra : folders.extraDenied)
        denied_.push_back(normalisedFolder(extra));
    for (const char* system : {"/etc", "/private/etc", "/System", "/usr", "/bin", "/sbin"})
        denied_.push_back(normalisedFolder(system));

    std::vector<std::string> userFolders;
    for (const char* sub : {"/Desktop", "/Documents", "/Downloads", "/code"})
        userFolders.push_back(normalisedFolder(home + sub));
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
    if (configFolder && standardize(absoluteText(*configFolder)) != standardize(folders.dataRoot))
        folders.extraDenied.push_back(*configFolder);
    return WorkspacePathPolicy(folders);
}

bool WorkspacePathPolicy::allowsResolved(const std::string& p, bool writeOperation,
                                         bool deleteOperation) const {
    const bool mutating = writeOperation || deleteOperation;
    if (!mutating)
        for (const auto& folder : media_)
            if (within(p, folder)) return true;
    for (const auto& folder : denied_)
        if (within(p, folder)) return false;
    if (mutating) {
        if (p == home_) return false;
        auto slash = p.rfind('/');
        std::string parent = slash == 0 ? "/" : p.substr(0, slash);
        if (parent == home_ && p.compare(slash + 1, 1, ".") == 0) return false;
    }
    const auto& roots = mutating ? writeRoots_ : readRoots_;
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
    if (::lstat(entry->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        auto target = resolve(*entry);
        if (!target || !allowsResolved(*target, false, false)) return std::nullopt;
    }
    return entry;
}

} // namespace zerva
