// The short child processes of the built-in agent's tools (search, git commit, shell).
#include "core/discovery/LocalAgentEnvironment.hpp"
#include "core/runtime/ZervaNativeTools.hpp"
#include "platform/Process.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>

namespace zerva::ZervaNativeTools {

namespace {

using std::chrono::milliseconds;

// Far beyond what a tool shows the model; keeps a runaway child from exhausting memory.
constexpr size_t kMaxStreamBytes = 8u << 20;

// A stream beyond the cap keeps its first 8 MiB up to the last whole character and says it was cut, so
// that a character split by the cap does not make the whole stream undecodable.
std::string decoded(const std::string& bytes) {
    const bool cut = bytes.size() > kMaxStreamBytes;
    std::string_view kept = cut ? Text::utf8BytePrefix(bytes, kMaxStreamBytes) : std::string_view(bytes);
    if (!Text::isValidUtf8(kept)) return {};
    std::string text = Text::trim(kept);
    if (cut) text += "\n[output cut at 8 MiB]";
    return text;
}

} // namespace

ProcessCapture runProcessCapture(const std::string& executable, const std::vector<std::string>& args,
                                 const std::string& cwd, int timeoutSeconds, std::stop_token stop,
                                 ProcessLauncher* launcher) {
    return runProcessCapture(executable, args, cwd, std::chrono::seconds(std::max(timeoutSeconds, 2)),
                             std::move(stop), launcher);
}

ProcessCapture runProcessCapture(const std::string& executable, const std::vector<std::string>& args,
                                 const std::string& cwd, milliseconds timeout, std::stop_token stop,
                                 ProcessLauncher* launcher) {
    std::shared_ptr<ProcessLauncher> owned;
    if (!launcher) {
        owned = makePosixProcessLauncher();
        launcher = owned.get();
    }
    ProcessSpec spec;
    spec.executable = executable;
    spec.arguments = args;
    spec.environment = LocalAgentEnvironment::enrichedEnvironment();
    std::error_code ec;
    if (!cwd.empty() && std::filesystem::exists(cwd, ec)) spec.workingDirectory = cwd;

    auto child = launcher->spawn(spec);
    if (!child.ok()) return {1, child.status().description()};
    std::shared_ptr<Process> process = child.value();

    ProcessWaitOptions options;
    options.timeout = timeout;
    options.timeoutSignals = {{milliseconds(0), SIGTERM}, {milliseconds(2000), SIGKILL}};
    options.killGroupOnExit = true;
    options.drainAfterExit = milliseconds(1000);
    std::string out, err;
    options.onChunk = [&](int stream, std::string_view bytes) {
        std::string& to = stream == 1 ? out : err;
        // One byte beyond the cap tells a cut stream from one that filled it exactly.
        to.append(bytes.substr(0, kMaxStreamBytes + 1 - std::min(to.size(), kMaxStreamBytes + 1)));
    };
    // A cancelled turn ends its tool the way the time limit does, not with the interrupt series.
    std::stop_callback onStop(
        stop, [process] { process->terminateGracefully(milliseconds(0), milliseconds(2000)); });
    ProcessExit exit = process->wait(nullptr, options);

    std::string stdoutText = decoded(out), stderrText = decoded(err);
    std::string output = stdoutText;
    if (!stderrText.empty()) output += (output.empty() ? "" : "\n") + stderrText;
    return {exit.status, std::move(output), exit.timedOut};
}

} // namespace zerva::ZervaNativeTools
