#pragma once
// Running an agent's program for one turn: streamProcess() starts it (locally or as /usr/bin/ssh) with the
// enriched environment and hands each standard-output line to the driver, under the turn's time-out, and
// the small helpers drivers use to build SSH command lines, pick a remote folder, find programs and quote
// shell words. Stateless; safe from any thread.
#include "core/adapters/ActiveRun.hpp"
#include "core/models/RemoteTargetProfile.hpp"
#include "platform/Process.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva::AgentProcess {

struct Outcome {
    int32_t status = 0; // exit code, signal number, or -1 when the child was not started
    std::string text;   // standard error without terminal escapes (after the time-out sentence when it
                        // fired), or why it did not start
    bool timedOut = false;
};

// Linux takes at most this many bytes in one argument of a program it starts (MAX_ARG_STRLEN less the
// terminating NUL): a longer prompt has to reach the agent another way.
constexpr size_t kMaxArgumentBytes = 131071;
inline bool fitsOneArgument(std::string_view text) {
    return text.size() <= kMaxArgumentBytes;
}

// Why the kernel would refuse to start a program with these arguments and environment (one argument too
// long, or all of them beyond the system's total), as the turn's error; none when they fit.
std::optional<std::string> commandLineProblem(const std::vector<std::string>& arguments,
                                              const std::map<std::string, std::string>& environment);

// What is written to a child's standard input right after its start: `text`, or what `write` writes (an
// input made a piece at a time as the child takes it, never whole). `write` is let go once it returns.
struct InitialInput {
    InitialInput() = default;
    InitialInput(std::string_view text) : text(text) {}
    InitialInput(const std::string& text) : text(text) {}

    bool empty() const { return text.empty() && !write; }

    std::string_view text;
    std::function<void(ProcessStdin&)> write;
};

// Blocks until the child has ended; never fails: a launch failure is (-1, the error), an interrupted run
// (-1, "已中断"), a command line the kernel would refuse (-1, commandLineProblem) before anything starts.
// `cwd` may start with "~"; a folder that does not exist becomes the home folder.
// `timeoutSeconds` below 1 means none. When `stdinPipe` is given it is attached to the child and
// `initialStdinData` is written right after the start (errors ignored); the driver closes it, unless
// `closeStdinAfterInitialData` asks for it to be closed once that input is written (a prompt read to its
// end). `onLine` runs on the calling thread, one line at a time, in order; with `rawLines`, as read
// (ProcessWaitOptions::rawLines).
Outcome streamProcess(ProcessLauncher& launcher, ActiveRun& run, const std::string& executable,
                      const std::vector<std::string>& arguments, const std::string& cwd,
                      int64_t timeoutSeconds, const std::map<std::string, std::string>& extraEnv,
                      std::shared_ptr<ProcessStdin> stdinPipe, InitialInput initialStdinData,
                      const Process::LineCallback& onLine, bool closeStdinAfterInitialData = false,
                      JsonLineSkimmer* skimmer = nullptr, bool rawLines = false);

// The sentence that starts the text of a timed-out child.
std::string timeoutText(int64_t timeoutSeconds);

// Arguments for /usr/bin/ssh: batch mode, 10 s connect time-out, keep-alive, accept-new host keys, the
// port when set, the destination, then the remote command as one argument.
std::vector<std::string> buildSSHArguments(const RemoteTargetProfile& target,
                                           const std::string& remoteCommand);

// The session's folder unless it is empty, "~" or a folder of this machine's users ("/Users/", "/home/",
// this user's home); else the target's trimmed default folder; else none (stay in the remote home).
std::optional<std::string> resolveRemoteCwd(std::string_view sessionCwd, const RemoteTargetProfile& target);

// The preferred path (tilde expanded; an absolute path is taken unchecked, a name is looked up on the
// enriched PATH, else kept), or the first candidate found on PATH, or "".
std::string resolveExecutable(std::string_view preferred, const std::vector<std::string>& fallbackCandidates);

// The environment of an agent child: the enriched environment without the variables that make an agent
// think it runs nested inside another session, then `extra` on top (keys trimmed; empty keys and keys
// holding "=" are skipped, since no child could read them).
std::map<std::string, std::string> agentEnvironment(const std::map<std::string, std::string>& extra);

// One single-quoted shell word; a quote inside becomes '\''.
std::string shellQuote(std::string_view text);

// A path that names a folder of this machine's users: under "/Users/", "/home/" or this user's home.
bool isLocalUserFolder(std::string_view path);

} // namespace zerva::AgentProcess
