#include "core/spaces/GitRunner.hpp"

#include "platform/Text.hpp"

#include <csignal>
#include <cstring>
#include <unistd.h>

extern char** environ;

namespace zerva {

namespace {

using std::chrono::milliseconds;

GitRunner::Environment inheritedEnvironment() {
    GitRunner::Environment env;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq || eq == *e) continue;
        env.emplace(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
    }
    return env;
}

void appendCapped(std::string& to, std::string_view bytes, bool& cut) {
    size_t room = GitRunner::kMaxOutputBytes - std::min(to.size(), GitRunner::kMaxOutputBytes);
    if (bytes.size() > room) cut = true;
    to.append(bytes.substr(0, room));
}

} // namespace

std::optional<std::string> GitRun::stdoutText() const {
    if (launchFailed || timedOut || !Text::isValidUtf8(out)) return std::nullopt;
    return out;
}

std::string GitRun::stderrTrimmed() const {
    return Text::isValidUtf8(err) ? Text::trim(err) : std::string();
}

std::string GitRun::trimmedStdout() const {
    return Text::trim(stdoutText().value_or(""));
}

std::optional<std::string> GitRun::output() const {
    if (!succeeded()) return std::nullopt;
    return stdoutText();
}

std::string GitRun::combinedOutput(std::string_view timeoutText) const {
    std::string out = trimmedStdout();
    std::string error = timedOut ? std::string(timeoutText) : stderrTrimmed();
    if (out.empty()) return error;
    if (error.empty()) return out;
    return out + "\n" + error;
}

bool containsNul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

GitRunner::GitRunner() : GitRunner(makePosixProcessLauncher(), "/usr/bin/git") {}

GitRunner::GitRunner(std::shared_ptr<ProcessLauncher> launcher, std::string gitPath)
    : launcher_(std::move(launcher)), gitPath_(std::move(gitPath)) {}

GitRunner GitRunner::withTimeLimitCap(milliseconds cap) const {
    GitRunner copy = *this;
    copy.cap_ = cap;
    return copy;
}

GitRun GitRunner::git(const std::string& folder, const std::vector<std::string>& args, milliseconds timeLimit,
                      const Environment& extraEnv, std::stop_token stop) const {
    ProcessSpec spec;
    spec.executable = gitPath_;
    spec.arguments.reserve(args.size() + 4);
    spec.arguments.push_back("-C");
    spec.arguments.push_back(folder);
    // A repository's own fsmonitor hook is a command it configured; reading its state must not run it.
    spec.arguments.push_back("-c");
    spec.arguments.push_back("core.fsmonitor=false");
    spec.arguments.insert(spec.arguments.end(), args.begin(), args.end());
    spec.environment = inheritedEnvironment();
    for (const auto& [name, value] : extraEnv)
        spec.environment[name] = value;
    return run(std::move(spec), timeLimit, stop);
}

GitRun GitRunner::program(const std::string& executable, const std::vector<std::string>& args,
                          const std::string& workingDirectory, milliseconds timeLimit,
                          std::stop_token stop) const {
    ProcessSpec spec;
    spec.executable = executable;
    spec.arguments = args;
    spec.environment = inheritedEnvironment();
    spec.workingDirectory = workingDirectory;
    return run(std::move(spec), timeLimit, stop);
}

GitRun GitRunner::run(ProcessSpec spec, milliseconds timeLimit, std::stop_token stop) const {
    GitRun result;
    // An argument is a C string to the child: a NUL would silently cut it short.
    for (const auto& arg : spec.arguments)
        if (arg.find('\0') != std::string::npos) {
            result.launchFailed = true;
            result.err = "参数包含 NUL 字符";
            return result;
        }
    if (cap_.count() > 0) timeLimit = std::min(timeLimit, cap_);
    auto child = launcher_->spawn(spec);
    if (!child.ok()) {
        result.launchFailed = true;
        result.err = child.status().description();
        return result;
    }
    ProcessWaitOptions options;
    options.timeout = std::max(timeLimit, milliseconds(1));
    options.timeoutSignals = {{milliseconds(0), SIGTERM}, {milliseconds(2000), SIGKILL}};
    options.killGroupOnExit = true;
    // Once git is gone its output ends with it, unless a helper it started still holds a pipe.
    options.drainAfterExit = milliseconds(500);
    bool outCut = false, errCut = false;
    options.onChunk = [&](int stream, std::string_view bytes) {
        if (stream == 1)
            appendCapped(result.out, bytes, outCut);
        else
            appendCapped(result.err, bytes, errCut);
    };
    ProcessExit exit = child.value()->wait(nullptr, options, stop);
    result.outputCut = outCut || errCut;
    result.timedOut = exit.timedOut;
    if (exit.timedOut || exit.signaled || stop.stop_requested())
        result.exitCode = -1;
    else
        result.exitCode = exit.status;
    return result;
}

} // namespace zerva
