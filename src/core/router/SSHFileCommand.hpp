#pragma once
// Listing and reading files on an SSH target for the file routes: the remote command lines (every path is
// one single-quoted shell word after "--", so no path can become an option, a variable or a second
// command), the one-shot ssh run with its output cap and time limit, and the reading of a listing.
// Stateless; safe from any thread. run() blocks its caller for at most about 16 s, less when stopped.
#include "core/models/RemoteTargetProfile.hpp"
#include "platform/Json.hpp"
#include "platform/Process.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace zerva::SSHFileCommand {

constexpr size_t kListingCap = 2'097'152;   // 2 MiB of listing output
constexpr size_t kDownloadCap = 26'214'400; // 25 MiB of file content

// The literal "$HOME" lists the remote home ("cd \"$HOME\" && pwd && ls -1Ap"); anything else is
// "cd -- '<path>' && pwd && ls -1Ap".
std::string listCommand(const std::string& path);
// "cat -- '<path>'".
std::string downloadCommand(const std::string& path);

struct RunOptions {
    std::string sshProgram;                          // empty: sshProgram()
    std::chrono::milliseconds timeout{12'000};       // then the group is stopped (SIGINT, SIGTERM, SIGKILL)
    std::chrono::milliseconds drainAfterExit{2'000}; // how long output is still read after ssh exited
};

// "ssh" on the enriched PATH, else "/usr/bin/ssh".
std::string sshProgram();

// Runs ssh with the coordinator's arguments and `remoteCommand`; standard input is the null device. The
// first `maxBytes` bytes of standard output are kept, the rest is read and dropped. None when the target's
// destination is refused, ssh cannot start, times out (the child is killed with its group and reaped),
// exits non-zero, prints nothing or `stop` is requested (ssh is stopped with its group like on a time-out).
std::optional<std::string> run(ProcessLauncher& launcher, const RemoteTargetProfile& target,
                               const std::string& remoteCommand, size_t maxBytes,
                               const RunOptions& options = {}, std::stop_token stop = {});

// The listing answer for the output of listCommand ("path", "entries", "parent" unless the folder is
// "/"); none when the output is not UTF-8.
std::optional<Json> listingJSON(const std::string& output);

} // namespace zerva::SSHFileCommand
