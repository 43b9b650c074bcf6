#include "core/spaces/GitRunner.hpp"

#include "platform/Text.hpp"

#include <csignal>
#include <cstring>
#include <set>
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

// What a read must not run, set the way a "-c" would set it (but free of that form's "=" splitting).
const std::vector<std::pair<std::string, std::string>> kReadOverrides = {
    {"core.hooksPath", "/dev/null"}, {"core.pager", "cat"},       {"credential.helper", ""},
    {"log.showSignature", "false"},  {"gc.auto", "0"},            {"maintenance.auto", "false"},
    {"core.sshCommand", "false"},    {"commit.gpgSign", "false"}, {"tag.gpgSign", "false"}};

// The commands that compare contents, where the repository's diff programs would otherwise run.
const std::set<std::string, std::less<>> kDiffCommands = {"diff", "log", "show"};
// The commands that would look into submodules, where the submodule's own configuration applies.
const std::set<std::string, std::less<>> kSubmoduleCommands = {"diff", "status"};

// The subsection names of `section` ("filter", "merge") among the NUL-separated keys `git config
// --null --name-only` printed: driver names may hold dots, so the name runs to the key's last dot.
std::set<std::string> driverNames(std::string_view keys, std::string_view section) {
    std::set<std::string> names;
    const std::string prefix = std::string(section) + ".";
    size_t at = 0;
    while (at < keys.size()) {
        size_t end = keys.find('\0', at);
        if (end == std::string_view::npos) end = keys.size();
        std::string_view key = keys.substr(at, end - at);
        at = end + 1;
        if (key.substr(0, prefix.size()) != prefix) continue;
        size_t lastDot = key.rfind('.');
        if (lastDot == std::string_view::npos || lastDot < prefix.size()) continue; // no driver name
        names.emplace(key.substr(prefix.size(), lastDot - prefix.size()));
    }
    return names;
}

// The read overrides plus those that disable every driver the repository configured.
std::vector<std::pair<std::string, std::string>> readOverrides(std::string_view configuredKeys) {
    auto overrides = kReadOverrides;
    for (const auto& name : driverNames(configuredKeys, "filter")) {
        // An empty command is no command; a required filter would otherwise fail the read.
        for (const char* var : {"clean", "smudge", "process"})
            overrides.emplace_back("filter." + name + "." + var, "");
        overrides.emplace_back("filter." + name + ".required", "false");
    }
    // A custom merge driver cannot be unset; `false` makes its files conflict, which a preview may report.
    for (const auto& name : driverNames(configuredKeys, "merge"))
        overrides.emplace_back("merge." + name + ".driver", "false");
    return overrides;
}

// `args` with the options that keep a diff to git's own text and out of submodules, after the command.
std::vector<std::string> readArguments(std::vector<std::string> args) {
    size_t command = 0;
    while (command + 1 < args.size() && args[command] == "-c")
        command += 2;
    if (command >= args.size()) return args;
    std::vector<std::string> extra;
    if (kDiffCommands.count(args[command])) extra = {"--no-ext-diff", "--no-textconv"};
    if (kSubmoduleCommands.count(args[command])) extra.push_back("--ignore-submodules=all");
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(command) + 1, extra.begin(), extra.end());
    return args;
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

bool isValidBranchName(std::string_view name) {
    if (name.empty() || name == "@" || name.front() == '-' || name.front() == '/' || name.back() == '/' ||
        name.back() == '.')
        return false;
    if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos ||
        name.find("//") != std::string_view::npos)
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' || c == '*' ||
            c == '[' || c == '\\')
            return false;
    for (size_t start = 0;;) {
        size_t slash = name.find('/', start);
        std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part.front() == '.' || (part.size() >= 5 && part.substr(part.size() - 5) == ".lock"))
            return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

GitRunner::GitRunner() : GitRunner(makePosixProcessLauncher(), "/usr/bin/git") {}

GitRunner::GitRunner(std::shared_ptr<ProcessLauncher> launcher, std::string gitPath)
    : launcher_(std::move(launcher)), gitPath_(std::move(gitPath)) {}

GitRunner GitRunner::withTimeLimitCap(milliseconds cap) const {
    GitRunner copy = *this;
    copy.cap_ = cap;
    return copy;
}

ProcessSpec GitRunner::gitSpec(const std::string& folder, const std::vector<std::string>& args,
                               const Environment& extraEnv) const {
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
    return spec;
}

GitRun GitRunner::git(const std::string& folder, const std::vector<std::string>& args, milliseconds timeLimit,
                      const Environment& extraEnv, std::stop_token stop) const {
    // Driver names cannot be known in advance: read them first (reading configuration runs nothing).
    const auto started = std::chrono::steady_clock::now();
    ProcessSpec listing;
    listing.executable = gitPath_;
    listing.arguments = {"-C", folder, "config", "--null", "--name-only", "--get-regexp", "^(filter|merge)\\."};
    listing.environment = inheritedEnvironment();
    GitRun keys = run(std::move(listing), timeLimit, stop);
    // 1: no such key, which is the usual answer.
    if (keys.exitCode != 0 && keys.exitCode != 1) return keys;

    ProcessSpec spec = gitSpec(folder, readArguments(args), extraEnv);
    const auto overrides = readOverrides(keys.out);
    for (const char* name : {"GIT_CONFIG_PARAMETERS", "GIT_EXTERNAL_DIFF", "GIT_SSH", "GIT_SSH_COMMAND",
                             "GIT_ASKPASS", "SSH_ASKPASS"})
        spec.environment.erase(name);
    spec.environment["GIT_CONFIG_COUNT"] = std::to_string(overrides.size());
    for (size_t i = 0; i < overrides.size(); ++i) {
        spec.environment["GIT_CONFIG_KEY_" + std::to_string(i)] = overrides[i].first;
        spec.environment["GIT_CONFIG_VALUE_" + std::to_string(i)] = overrides[i].second;
    }
    // An empty allow list admits no transport, whatever protocol.*.allow the repository sets.
    spec.environment["GIT_ALLOW_PROTOCOL"] = "";
    spec.environment["GIT_TERMINAL_PROMPT"] = "0";
    spec.environment["GIT_PAGER"] = "cat";
    spec.environment["PAGER"] = "cat";
    // A read leaves the index as it is, so no index-changing hook is even due.
    spec.environment["GIT_OPTIONAL_LOCKS"] = "0";
    auto spent = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
    return run(std::move(spec), std::max(timeLimit - spent, milliseconds(1)), stop);
}

GitRun GitRunner::userCommand(const std::string& folder, const std::vector<std::string>& args,
                              milliseconds timeLimit, const Environment& extraEnv, std::stop_token stop) const {
    return run(gitSpec(folder, args, extraEnv), timeLimit, stop);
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
