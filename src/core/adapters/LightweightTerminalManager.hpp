#pragma once
// One-shot shell commands for the terminal route, the goal verification loop and arena verify commands.
// Stateless functions; safe from any number of threads at once. Nothing here throws: every failure is
// reported inside the result.
#include "platform/Json.hpp"

#include <cstdint>
#include <stop_token>
#include <string>

namespace zerva::LightweightTerminalManager {

// The outcome of one command.
struct ExecResult {
    std::string command; // as run (trimmed)
    std::string cwd;     // the folder after tilde expansion, also when it does not exist
    // The exit status (the signal number when a signal ended the shell); 124 after a time-out; 2 for an
    // empty command; -1 when the shell could not be started.
    int32_t exitCode = 0;
    std::string stdoutText; // UTF-8 (invalid bytes replaced), plus the truncation note when cut
    std::string stderrText; // likewise; the start error when the shell could not be started
    int64_t durationMs = 0;
    bool timedOut = false;

    bool operator==(const ExecResult&) const = default;

    // "ok" (exit code 0 and no time-out), "command", "cwd", "exit_code", "stdout", "stderr",
    // "duration_ms", "timed_out".
    Json jsonDict() const;
};

// Runs `command` with the first of /bin/zsh, /bin/bash, /bin/sh as a login shell ("-lc"), in `cwd` when
// something exists there (else in this process's folder), standard input /dev/null, TERM "dumb" and PATH
// extended by /opt/homebrew/bin, /usr/local/bin and ~/.local/bin (kept also when the login profile
// resets PATH). Each of standard output and standard error keeps at most `maxOutputBytes` bytes; the rest
// is read and dropped. The time limit is clamped to 1..180 s; a command still running then has its whole
// process group stopped (SIGINT, SIGTERM, SIGKILL). A stop request stops the group the same way.
// Blocks until the shell has ended and been reaped and its output drained (at most 2 s after the exit,
// for helpers that keep the pipes open).
ExecResult runShellCommand(const std::string& command, const std::string& cwd, double timeoutSeconds,
                           int64_t maxOutputBytes, std::stop_token stop = {});

} // namespace zerva::LightweightTerminalManager
