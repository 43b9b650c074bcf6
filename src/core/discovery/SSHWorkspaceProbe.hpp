#pragma once
// Project folders on an agent's SSH target, for the phone's workspace picker: one ssh run (batch mode,
// 3 s to connect, 4.5 s in all) of a fixed listing command on the remote login shell, whose folders are
// remembered per target id for 300 s. Only a run that gave folders is remembered, so a failed one is tried
// again on the next call. ssh gets an argument list, never a shell line of ours, and never a destination
// beginning with "-".
// Thread rule: probeSSHWorkspaces may run on several threads at once; the cache's lock is held only to look
// up and to store, never while ssh runs (two concurrent probes of one target both run ssh; the later store
// wins).
#include "core/models/RemoteTargetProfile.hpp"
#include "platform/Dates.hpp"

#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace zerva {

// Folders found per target id. Entries are replaced, never removed; freshness is judged on lookup.
class SSHWorkspaceCache {
public:
    static constexpr std::chrono::seconds kFreshFor{300};
    std::optional<std::vector<std::string>> fresh(const std::string& targetID, Timestamp now) const;
    void store(const std::string& targetID, Timestamp fetchedAt, std::vector<std::string> paths);

private:
    struct Entry {
        Timestamp fetchedAt;
        std::vector<std::string> paths;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

namespace SSHWorkspaceProbe {

// The remote command: the folders under code/, projects/, workspace/, Desktop/Code/ and the home itself,
// then the project folders of the remote Codex configuration, at most 40 lines.
extern const std::string kRemoteListingCommand;

// Non-ssh targets: nothing, at once. Otherwise the target's defaultCwd (when set) first, then the listed
// folders ("~"-relative lines kept as they are, others made absolute; trailing "/" dropped, hidden folders
// and repeats skipped). A destination ssh could take for an option, or an ssh that fails, refuses or times
// out, gives the defaultCwd alone. `sshProgram` empty: "ssh" on the enriched PATH, else "/usr/bin/ssh".
// Blocks for at most about 6 s; a stop request ends ssh early.
std::vector<std::string> probeSSHWorkspaces(const RemoteTargetProfile& target, SSHWorkspaceCache& cache,
                                            std::stop_token stop = {}, Timestamp now = Dates::now(),
                                            const std::string& sshProgram = {});

// The folder list of one listing output (the step after the ssh run, exposed for tests); `found` tells
// whether any line gave a path.
std::vector<std::string> readListing(const std::string& output, const std::optional<std::string>& defaultCwd,
                                     bool& found);

} // namespace SSHWorkspaceProbe
} // namespace zerva
