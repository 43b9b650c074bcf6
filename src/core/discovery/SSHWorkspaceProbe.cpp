/*
 * Lists project folders on an ssh target by running one fixed shell command there and cleaning up
 * its output. A probe asks the cache first, then checks the destination, runs ssh and parses the
 * lines, and stores the result only if the listing itself gave a path. The target's default folder
 * leads the list and is also the fallback when the run yields nothing. The cache is the only
 * shared state, and its mutex guards both lookup and store.
 */
#include "core/discovery/SSHWorkspaceProbe.hpp"

#include "core/discovery/LocalAgentEnvironment.hpp"
#include "platform/Text.hpp"

#include <algorithm>

namespace zerva {

std::optional<std::vector<std::string>> SSHWorkspaceCache::fresh(const std::string& targetID,
                                                                 Timestamp now) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(targetID);
    // An entry aged exactly kFreshFor is already stale.
    if (it == entries_.end() || now - it->second.fetchedAt >= kFreshFor) return std::nullopt;
    return it->second.paths;
}

void SSHWorkspaceCache::store(const std::string& targetID, Timestamp fetchedAt,
                              std::vector<std::string> paths) {
    std::lock_guard lock(mutex_);
    entries_[targetID] = Entry{fetchedAt, std::move(paths)};
}

namespace SSHWorkspaceProbe {
namespace {

constexpr std::chrono::milliseconds kSSHTimeLimit{4500};

std::vector<std::string> defaultFolders(const std::optional<std::string>& defaultCwd) {
    if (defaultCwd && !defaultCwd->empty()) return {*defaultCwd};
    return {};
}

} // namespace

// The braces join both outputs, so head caps them together and the ls folders use up the 40 lines
// first. The trailing slash in each glob matches directories only. The grep picks table headers
// such as [projects."/srv/app"] and sed strips them to /srv/app.
const std::string kRemoteListingCommand =
    R"({ ls -d "$HOME"/code/*/ "$HOME"/projects/*/ "$HOME"/workspace/*/ "$HOME"/Desktop/Code/*/ "$HOME"/*/ )"
    R"(2>/dev/null; grep -oE '^\[projects\."[^"]+"\]' "$HOME/.codex/config.toml" 2>/dev/null | )"
    R"(sed 's/^\[projects\."//;s/"\]$//'; } | head -n 40)";

std::vector<std::string> readListing(const std::string& output, const std::optional<std::string>& defaultCwd,
                                     bool& found) {
    std::vector<std::string> paths = defaultFolders(defaultCwd);
    found = false;
    for (const std::string& raw : Text::split(output, '\n')) {
        const std::string line = Text::trimChars(raw, " \r\t");
        const std::string inner = Text::trimChars(line, "/");
        if (inner.empty()) continue;
        // "/srv/app/" becomes "/srv/app" and "~/code/x/" becomes "~/code/x". A line of slashes
        // alone was skipped above.
        const std::string path = Text::startsWith(line, "~") ? inner : "/" + inner;
        const size_t slash = path.find_last_of('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (!name.empty() && name.front() == '.') continue;
        // Set before the repeat test, so a listing that names only the default folder still counts
        // as a successful run.
        found = true;
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    }
    return paths;
}

std::vector<std::string> probeSSHWorkspaces(const RemoteTargetProfile& target, SSHWorkspaceCache& cache,
                                            std::stop_token stop, Timestamp now,
                                            const std::string& sshProgram) {
    if (target.transport != RemoteTargetProfile::TransportKind::ssh) return {};
    if (auto cached = cache.fresh(target.id, now)) return *cached;
    const std::string destination = target.sshDestination();
    if (destination.empty()) return {};
    // ssh is never started for a destination it could read as an option: that counts as a failed run.
    if (target.sshDestinationProblem()) return defaultFolders(target.defaultCwd);

    // BatchMode keeps ssh from waiting for a password nobody can type. accept-new records the key
    // of an unknown host but still refuses a changed one.
    std::vector<std::string> args = {
        "-o", "BatchMode=yes", "-o", "ConnectTimeout=3", "-o", "StrictHostKeyChecking=accept-new"};
    // Options must precede the destination, as ssh takes what follows it as the remote command.
    if (target.sshPort) {
        args.push_back("-p");
        args.push_back(std::to_string(*target.sshPort));
    }
    args.push_back(destination);
    args.push_back(kRemoteListingCommand);
    // Looked up like the file routes' ssh, so every ssh run of the gateway is the same program.
    const std::string program = !sshProgram.empty()
                                    ? sshProgram
                                    : LocalAgentEnvironment::findExecutable("ssh").value_or("/usr/bin/ssh");
    const std::string output = LocalAgentEnvironment::runQuickVersion(program, args, kSSHTimeLimit, stop);
    bool found = false;
    std::vector<std::string> paths = readListing(output, target.defaultCwd, found);
    // Caching a bare fallback would hide the remote folders until the entry went stale.
    if (found) cache.store(target.id, now, paths);
    return paths;
}

} // namespace SSHWorkspaceProbe
} // namespace zerva
