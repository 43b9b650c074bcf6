#include "core/adapters/LightweightTerminalManager.hpp"

#include "core/discovery/LocalAgentEnvironment.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Paths.hpp"
#include "platform/Process.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace zerva::LightweightTerminalManager {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Collects one stream up to its byte cap and keeps count of what it had to drop. Fed only by the thread
// inside Process::wait(), so it needs no lock.
class PipeAccumulator {
public:
    explicit PipeAccumulator(size_t limit) : limit_(limit) {}

    void append(std::string_view chunk) {
        size_t room = limit_ - std::min(limit_, buffer_.size());
        if (chunk.size() > room) truncated_ = true;
        buffer_.append(chunk.substr(0, room));
    }
    const std::string& buffer() const { return buffer_; }
    bool truncated() const { return truncated_; }

private:
    size_t limit_;
    std::string buffer_;
    bool truncated_ = false;
};

std::string shellProgram() {
    for (const char* candidate : {"/bin/zsh", "/bin/bash"})
        if (::access(candidate, X_OK) == 0) return candidate;
    return "/bin/sh";
}

// The folders put on PATH for the command, then this process's PATH.
std::string commandPath() {
    const char* own = std::getenv("PATH");
    std::string inherited = own ? own : "/usr/bin:/bin:/usr/sbin:/sbin";
    return "/opt/homebrew/bin:/usr/local/bin:" + Paths::homeDirectory().string() + "/.local/bin:" + inherited;
}

// A login profile may set PATH from scratch (Debian's /etc/profile does), which would hide tools in the
// folders above: the script appends them after the profile ran, then evaluates the command with no
// positional parameters. The command travels as an argument, never spliced into the script.
constexpr const char* kLoginScript = "PATH=\"${PATH:+$PATH:}$1\"; export PATH; eval \"set --; $2\"";

std::chrono::milliseconds clampedTimeout(double seconds) {
    if (std::isnan(seconds)) seconds = 1;
    seconds = std::clamp(seconds, 1.0, 180.0);
    return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

int64_t millisecondsSince(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

} // namespace

Json ExecResult::jsonDict() const {
    return Json{{"ok", exitCode == 0 && !timedOut},
                {"command", command},
                {"cwd", cwd},
                {"exit_code", exitCode},
                {"stdout", stdoutText},
                {"stderr", stderrText},
                {"duration_ms", durationMs},
                {"timed_out", timedOut}};
}

ExecResult runShellCommand(const std::string& command, const std::string& cwd, double timeoutSeconds,
                           int64_t maxOutputBytes, std::stop_token stop) {
    ExecResult result;
    result.command = Text::trim(command);
    result.cwd = SessionStore::expandTilde(cwd);
    const auto start = SteadyClock::now();
    if (result.command.empty()) {
        result.exitCode = 2;
        result.stderrText = "命令不能为空";
        return result;
    }

    ProcessSpec shell;
    shell.executable = shellProgram();
    shell.arguments = {"-lc", kLoginScript, shell.executable, commandPath(), result.command};
    std::error_code ec;
    if (std::filesystem::exists(result.cwd, ec)) shell.workingDirectory = result.cwd;
    shell.environment = LocalAgentEnvironment::enrichedEnvironment();
    shell.environment["PATH"] = commandPath();
    shell.environment["TERM"] = "dumb";

    auto launched = makePosixProcessLauncher()->spawn(shell);
    if (!launched) {
        result.exitCode = -1;
        result.stderrText = launched.status().description();
        result.durationMs = millisecondsSince(start);
        return result;
    }
    const size_t limit = static_cast<size_t>(std::max<int64_t>(maxOutputBytes, 0));
    PipeAccumulator out(limit), err(limit);
    ProcessWaitOptions options;
    options.timeout = clampedTimeout(timeoutSeconds);
    options.drainAfterExit = std::chrono::seconds(2);
    options.onChunk = [&](int stream, std::string_view bytes) { (stream == 1 ? out : err).append(bytes); };
    ProcessExit exit = (*launched)->wait(nullptr, options, stop);

    result.stdoutText = Text::sanitizeUtf8(out.buffer());
    if (out.truncated()) result.stdoutText += "\n... (输出已截断至 " + std::to_string(maxOutputBytes) + " 字节)";
    result.stderrText = Text::sanitizeUtf8(err.buffer());
    if (err.truncated()) result.stderrText += "\n... (错误输出已截断)";
    result.timedOut = exit.timedOut;
    result.exitCode = exit.timedOut ? 124 : exit.status;
    result.durationMs = millisecondsSince(start);
    return result;
}

} // namespace zerva::LightweightTerminalManager
