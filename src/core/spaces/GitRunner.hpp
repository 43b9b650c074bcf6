#pragma once
// The one way the workspace git services run git (and the GitHub CLI): an argument list, never a shell
// string; git always with "-C" and the folder; standard input on /dev/null; the child in a process group
// of its own whose two pipes are drained while it runs; at the time limit the group gets SIGTERM, and
// SIGKILL 2 s later; the child is always reaped and nothing of its group outlives the run.
// A GitRunner is a small immutable value: copy it freely and call it from any thread at once.
#include "platform/Process.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

// The outcome of one run. A run that could not start or was stopped at its time limit has exit code -1.
struct GitRun {
    int exitCode = -1;
    std::string out; // standard output bytes (at most kMaxOutputBytes)
    std::string err; // standard error bytes (at most kMaxOutputBytes)
    bool timedOut = false;
    bool launchFailed = false; // `err` holds the launch error's description
    bool outputCut = false;    // a stream was longer than kMaxOutputBytes; the rest was read and dropped

    bool succeeded() const { return exitCode == 0; }
    // Standard output as text; nullopt when the run did not start, timed out or printed invalid UTF-8.
    std::optional<std::string> stdoutText() const;
    // Standard error trimmed of white space; "" when it is not valid UTF-8.
    std::string stderrTrimmed() const;
    // stdoutText() of a run that exited 0; nullopt for any other run.
    std::optional<std::string> output() const;
    // stdoutText() trimmed, "" when absent.
    std::string trimmedStdout() const;
    // The trimmed standard output and standard error (`timeoutText` after a time-out), each only when not
    // empty, joined by "\n".
    std::string combinedOutput(std::string_view timeoutText = "git 命令执行超时") const;
};

// Whether a text holds a NUL byte, which no argument of a child process can carry.
bool containsNul(std::string_view text);

// Whether `name` is a branch name git's own rules (check-ref-format --branch) allow: no part that starts
// with "." or ends with ".lock", no "..", "@{", "//", control byte, space or any of ~^:?*[\, not "@",
// neither starting with "/" or "-" nor ending with "/" or ".". A name read from a repository goes to git
// only when it passes, and after "--" (or --end-of-options), so that it never reads as an option.
bool isValidBranchName(std::string_view name);

class GitRunner {
public:
    using Environment = std::map<std::string, std::string>;
    // Far beyond anything shown to a phone; keeps a runaway diff from exhausting memory.
    static constexpr size_t kMaxOutputBytes = 32u << 20;

    // /usr/bin/git through the real process launcher.
    GitRunner();
    GitRunner(std::shared_ptr<ProcessLauncher> launcher, std::string gitPath);

    // A copy whose every time limit is at most `cap` (zero: no cap). Tests use it to reach time-outs fast.
    GitRunner withTimeLimitCap(std::chrono::milliseconds cap) const;

    // Reads a repository's state (status, diff, log, rev-parse, snapshots) or keeps the gateway's own
    // bookkeeping in it, running none of the programs its configuration names: filter drivers (clean,
    // smudge, process), merge drivers, textconv, external diff, fsmonitor, hooks, pager, and no transport
    // (so no core.sshCommand or credential helper); submodules are not entered, since their own
    // configuration would apply there. A file whose filter is thereby skipped may show as modified.
    // `gitPath` -C `folder` -c core.fsmonitor=false `args`, with this process's environment and `extraEnv`
    // set over it. An argument holding a NUL byte is never passed on: the run fails to launch.
    GitRun git(const std::string& folder, const std::vector<std::string>& args,
               std::chrono::milliseconds timeLimit, const Environment& extraEnv = {},
               std::stop_token stop = {}) const;

    // A command the user asked for (commit, push): the repository's hooks, filters and credentials take
    // part as git itself would let them. Same form and environment as git(), without its overrides.
    GitRun userCommand(const std::string& folder, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeLimit, const Environment& extraEnv = {},
                       std::stop_token stop = {}) const;

    // Any program, started directly in `workingDirectory` with this process's environment.
    GitRun program(const std::string& executable, const std::vector<std::string>& args,
                   const std::string& workingDirectory, std::chrono::milliseconds timeLimit,
                   std::stop_token stop = {}) const;

    const std::string& gitPath() const { return gitPath_; }

private:
    ProcessSpec gitSpec(const std::string& folder, const std::vector<std::string>& args,
                        const Environment& extraEnv) const;
    GitRun run(ProcessSpec spec, std::chrono::milliseconds timeLimit, std::stop_token stop) const;

    std::shared_ptr<ProcessLauncher> launcher_;
    std::string gitPath_;
    std::chrono::milliseconds cap_{0};
};

// Seconds as the time limits are written ("2.5 s").
constexpr std::chrono::milliseconds gitSeconds(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
}

} // namespace zerva
