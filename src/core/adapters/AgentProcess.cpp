/*
 * Starts one agent program, feeds and drains its pipes until it ends, and reduces the run to a
 * status and a text. streamProcess builds the spec with agentEnvironment, has commandLineProblem
 * measure it before anything is launched, starts it through the ActiveRun, then waits while a
 * second thread writes the first input. The other functions prepare values for such a run: the
 * executable path, the remote folder, the ssh arguments and quoted shell words. Nothing is kept
 * between calls, so the only order that matters is the one inside streamProcess.
 */
#include "core/adapters/AgentProcess.hpp"

#include "core/adapters/ChildOutputText.hpp"
#include "core/discovery/LocalAgentEnvironment.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Paths.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace zerva::AgentProcess {

namespace {

// Timers far beyond any turn behave as "none"; this keeps the millisecond count in range.
constexpr int64_t kMaxTimeoutSeconds = 100LL * 24 * 3600;

} // namespace

// The closing newline keeps this sentence apart from the standard error text that streamProcess
// puts after it.
std::string timeoutText(int64_t timeoutSeconds) {
    return "执行超时（超过 " + std::to_string(timeoutSeconds) + " 秒），已安全终止子进程以防卡死锁冲突\n";
}

std::map<std::string, std::string> agentEnvironment(const std::map<std::string, std::string>& extra) {
    auto env = LocalAgentEnvironment::enrichedEnvironment();
    // An agent started from inside a Claude Code session would otherwise believe it is nested.
    env.erase("CLAUDECODE");
    env.erase("CLAUDE_CODE_ENTRYPOINT");
    // This runs after the erasing above, so a caller can set one of those variables again on
    // purpose. Keys that differ only in blanks share one entry and the later in map order wins: "
    // A"=1 and "A"=2 give A=2, because the blank sorts first.
    for (const auto& [key, value] : extra) {
        std::string k = Text::trim(key);
        if (!k.empty() && k.find('=') == std::string::npos) env[k] = value;
    }
    return env;
}

std::optional<std::string> commandLineProblem(const std::vector<std::string>& arguments,
                                              const std::map<std::string, std::string>& environment) {
    // The total counts each string with its NUL and the pointer to it, as the kernel does.
    size_t total = 0;
    for (const std::string& argument : arguments) {
        // One argument has its own limit, so it can be too long even when the total below would
        // fit.
        if (!fitsOneArgument(argument))
            return "提示词过长：命令行的一个参数有 " + std::to_string(argument.size()) +
                   " 字节，Linux 只允许 " + std::to_string(kMaxArgumentBytes) +
                   " 字节，而此 Agent 只能从命令行参数读取提示词";
        total += argument.size() + 1 + sizeof(char*);
    }
    // The 2 stands for the "=" and the NUL: A=b costs 1 + 1 + 2 + 8 = 12 bytes with 8-byte
    // pointers.
    for (const auto& [key, value] : environment)
        total += key.size() + value.size() + 2 + sizeof(char*);
    // sysconf gives -1 when there is no fixed limit. The test for a positive value then skips the
    // comparison, and it also keeps the cast from turning -1 into a huge number.
    const long limit = ::sysconf(_SC_ARG_MAX);
    if (limit > 0 && total > static_cast<size_t>(limit))
        return "提示词过长：命令行与环境变量共 " + std::to_string(total) + " 字节，超过系统上限 " +
               std::to_string(limit) + " 字节，而此 Agent 只能从命令行参数读取提示词";
    return std::nullopt;
}

Outcome streamProcess(ProcessLauncher& launcher, ActiveRun& run, const std::string& executable,
                      const std::vector<std::string>& arguments, const std::string& cwd,
                      int64_t timeoutSeconds, const std::map<std::string, std::string>& extraEnv,
                      std::shared_ptr<ProcessStdin> stdinPipe, InitialInput initialStdinData,
                      const Process::LineCallback& onLine, bool closeStdinAfterInitialData,
                      JsonLineSkimmer* skimmer, bool rawLines) {
    ProcessSpec spec;
    spec.executable = executable;
    spec.arguments = arguments;
    spec.environment = agentEnvironment(extraEnv);
    // The merged environment is measured, not extraEnv alone, because the inherited variables use
    // up the same total.
    if (auto problem = commandLineProblem(spec.arguments, spec.environment))
        return {-1, std::move(*problem), false};
    std::string folder = SessionStore::expandTilde(cwd);
    std::error_code ec;
    // With the error code overload a failed lookup gives false instead of throwing, so an empty,
    // missing or unreachable folder ends up as the home folder.
    spec.workingDirectory =
        std::filesystem::is_directory(folder, ec) ? folder : Paths::homeDirectory().string();
    spec.pipeStdin = stdinPipe != nullptr;

    ActiveRun::Launch launch = run.launch(launcher, spec, stdinPipe);
    // Interruption is tested before the missing process, so a stopped run is reported as such and
    // not as a launch error.
    if (launch.interrupted) return {-1, "已中断", false};
    if (!launch.process) return {-1, launch.error.message(), false};
    // The first input is written beside the reading, so a child that prints before it reads a long prompt
    // cannot block both sides. The write ends by itself once the child is gone (the pipe breaks). The
    // writer is joined before this returns, so it reads the caller's bytes without a copy.
    std::thread initialWriter;
    // The thread holds its own reference to the pipe and takes over the input object, but the
    // bytes behind input.text still belong to the caller.
    if (stdinPipe && !initialStdinData.empty())
        initialWriter = std::thread(
            [stdinPipe, input = std::move(initialStdinData), closeStdinAfterInitialData]() mutable {
                // `write` wins when both members are set. The exchange moves the callback into a
                // temporary that dies with this statement, so what it captured is released before
                // the pipe is closed.
                if (input.write)
                    std::exchange(input.write, nullptr)(*stdinPipe);
                else
                    (void)stdinPipe->write(input.text);
                if (closeStdinAfterInitialData) stdinPipe->close();
            });

    ProcessWaitOptions options;
    options.stdoutSkimmer = skimmer;
    options.rawLines = rawLines;
    // The cap is 8,640,000 seconds. A value of 0 or less leaves the option at its default.
    if (timeoutSeconds >= 1)
        options.timeout = std::chrono::seconds(std::min(timeoutSeconds, kMaxTimeoutSeconds));
    ProcessExit exit = launch.process->wait(onLine, options);
    launch.process->closeStdin(); // nothing reads it any more; also ends a write stuck on a grandchild
    // The join has to follow closeStdin, or a blocked write could hold it up for good. It cannot
    // be dropped either: destroying a joinable std::thread ends the whole program.
    if (initialWriter.joinable()) initialWriter.join();
    std::string text = ChildOutputText::withoutEscapes(exit.stderrText);
    // The sentence names the limit the caller asked for, not the capped one.
    if (exit.timedOut) text.insert(0, timeoutText(timeoutSeconds));
    return {exit.status, std::move(text), exit.timedOut};
}

std::vector<std::string> buildSSHArguments(const RemoteTargetProfile& target,
                                           const std::string& remoteCommand) {
    // Each option is two arguments because no local shell splits them. Batch mode makes ssh fail
    // where it would otherwise wait for a password.
    std::vector<std::string> args = {
        "-o", "BatchMode=yes",          "-o", "ConnectTimeout=10",
        "-o", "ServerAliveInterval=15", "-o", "StrictHostKeyChecking=accept-new"};
    if (target.sshPort) {
        args.push_back("-p");
        args.push_back(std::to_string(*target.sshPort));
    }
    // The destination comes before the command. The remote shell splits the command string again,
    // so words with blanks or quotes in it need shellQuote first.
    args.push_back(target.sshDestination());
    args.push_back(remoteCommand);
    return args;
}

bool isLocalUserFolder(std::string_view path) {
    if (Text::startsWith(path, "/Users/") || Text::startsWith(path, "/home/")) return true;
    std::string home = Paths::homeDirectory().string();
    // Trailing slashes go first so that "/root/" matches "/root" itself. The comparison below adds
    // one slash back, which keeps "/rootfs" from counting as inside "/root".
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    if (home.empty() || home == "/") return false;
    return path == home || Text::startsWith(path, home + "/");
}

std::optional<std::string> resolveRemoteCwd(std::string_view sessionCwd, const RemoteTargetProfile& target) {
    std::string folder = Text::trim(sessionCwd);
    // "~/work" passes through unchanged, since only a bare "~" is turned down. The target's
    // default below is not tested against local folders, so a default of "/home/dev" is used as it
    // stands.
    if (!folder.empty() && folder != "~" && !isLocalUserFolder(folder)) return folder;
    if (target.defaultCwd) {
        std::string fallback = Text::trim(*target.defaultCwd);
        if (!fallback.empty()) return fallback;
    }
    return std::nullopt;
}

std::string resolveExecutable(std::string_view preferred,
                              const std::vector<std::string>& fallbackCandidates) {
    std::string trimmed = Text::trim(preferred);
    if (!trimmed.empty()) {
        std::string expanded = SessionStore::expandTilde(trimmed);
        if (Text::startsWith(expanded, "/")) return expanded;
        // A preferred name that is not found is still returned, so the fallback candidates count
        // only when the preference is blank.
        if (auto found = LocalAgentEnvironment::findExecutable(expanded)) return *found;
        return expanded;
    }
    for (const auto& candidate : fallbackCandidates) {
        if (candidate.empty()) continue;
        if (auto found = LocalAgentEnvironment::findExecutable(candidate)) return *found;
    }
    return "";
}

// A quote cannot be escaped inside single quotes, so the word is closed, an escaped quote added
// and the word reopened: it's becomes 'it'\''s'. Empty text gives '', which is still one word.
std::string shellQuote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

} // namespace zerva::AgentProcess
