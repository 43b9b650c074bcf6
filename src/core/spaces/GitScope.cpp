/*
 * Decides which repositories git may write to and which paths a read may cover, by comparing
 * resolved folder paths. The constructor resolves home, protected and lane folders once; each
 * check then resolves the repository root the same way, so linked paths compare equal. Both checks
 * test for a lane before the protected folders, because lanes lie below the data folder, which is
 * itself protected. resolveRepoRoot asks git for the top folder that such checks start from.
 */
#include "core/spaces/GitScope.hpp"

#include "core/router/WorkspacePathPolicy.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Paths.hpp"
#include "platform/Text.hpp"

#include <sys/stat.h>

namespace zerva {

namespace {

// Falls back to the purely lexical path when resolving fails, so a folder that can't be resolved
// still takes part in the comparisons.
std::string resolved(const std::string& folder) {
    if (auto real = WorkspacePathPolicy::resolve(folder)) return *real;
    return WorkspacePathPolicy::lexicalPath(folder);
}

// The added slash keeps "/a/bc" from counting as inside "/a/b". "/" needs its own case, since "/"
// + "/" would match no ordinary path.
bool within(const std::string& path, const std::string& folder) {
    if (path == folder) return true;
    if (folder == "/") return true;
    return Text::startsWith(path, folder + "/");
}

} // namespace

GitScope::GitScope(const Folders& folders)
    : home_(resolved(folders.home)), lanes_(resolved(folders.lanesFolder)) {
    for (const auto& folder : folders.protectedFolders)
        protected_.push_back(resolved(folder));
}

// The same data root feeds the policy and the lanes folder; if they differed, the lane exemption
// would miss the lanes below the protected data folder.
GitScope GitScope::forCurrentUser(const std::optional<std::string>& dataRoot) {
    WorkspacePathPolicy::Folders policyFolders;
    policyFolders.home = Paths::homeDirectory().string();
    policyFolders.dataRoot = dataRoot.value_or(Paths::dataRoot().string());
    policyFolders.temp = "/tmp";
    const WorkspacePathPolicy policy(policyFolders);
    Folders folders;
    folders.home = policyFolders.home;
    folders.protectedFolders = policy.deniedFolders();
    folders.lanesFolder = policyFolders.dataRoot + "/worktrees";
    return GitScope(folders);
}

// The lanes folder itself is no lane, so it stays under the protected-folder rule.
bool GitScope::isLane(const std::string& path) const {
    return path != lanes_ && within(path, lanes_);
}

std::optional<std::string> GitScope::writeRefusal(const std::string& root) const {
    const std::string top = resolved(root);
    if (isLane(top)) return std::nullopt;
    if (top == home_) return "Git 仓库的根目录是主目录（" + top + "），已拒绝在此执行写操作";
    // Tested both ways: a repository inside a protected folder is refused, and so is one that
    // merely contains such a folder.
    for (const auto& folder : protected_)
        if (within(top, folder) || within(folder, top))
            return "Git 仓库 " + top + " 位于或包含受保护的文件夹 " + folder + "，已拒绝在此执行写操作";
    return std::nullopt;
}

std::optional<std::vector<std::string>> GitScope::readPathspecs(const std::string& root,
                                                                const std::string& prefix) const {
    const std::string top = resolved(root);
    std::string folder = top;
    std::string relative = prefix;
    while (!relative.empty() && relative.back() == '/')
        relative.pop_back();
    if (!relative.empty()) folder = (top == "/" ? "" : top) + "/" + relative;
    std::vector<std::string> specs{"."};
    if (isLane(folder)) return specs;
    for (const auto& protectedFolder : protected_) {
        if (within(folder, protectedFolder)) return std::nullopt;
        if (within(protectedFolder, folder)) {
            // The exclusion is relative to the top folder, not to the prefix: top "/w/r" (4
            // characters) and protected "/w/r/a/keys" give substr(5), "a/keys". "top" anchors it
            // there and "literal" stops wildcard characters in the name from matching as a
            // pattern.
            const std::string inTree = protectedFolder.substr(top == "/" ? 1 : top.size() + 1);
            specs.push_back(":(top,exclude,literal)" + inTree);
        }
    }
    return specs;
}

std::optional<std::string> resolveRepoRoot(const GitRunner& git, const std::string& path,
                                           std::chrono::milliseconds limit) {
    const std::string expanded = Text::trim(SessionStore::expandTilde(path));
    struct stat st {};
    if (expanded.empty() || ::stat(expanded.c_str(), &st) != 0) return std::nullopt;
    GitRun run = git.git(expanded, {"rev-parse", "--show-toplevel"}, limit);
    std::string top = run.trimmedStdout();
    if (!run.succeeded() || top.empty()) return std::nullopt;
    return top;
}

} // namespace zerva
