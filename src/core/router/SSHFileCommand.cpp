/*
 * Builds shell commands for an SSH target, runs one through ssh and turns a listing's output into
 * JSON. A caller passes the text from listCommand or downloadCommand to run, and gives the output
 * of a listing to listingJSON. That last step relies on the command's shape: pwd prints the folder
 * on the first line, and ls prints one entry on each line after it.
 */
#include "core/router/SSHFileCommand.hpp"

#include "core/adapters/AgentProcess.hpp"
#include "core/discovery/LocalAgentEnvironment.hpp"
#include "platform/Text.hpp"

namespace zerva::SSHFileCommand {

namespace {

// Trailing slashes go first, so "/home/me/" gives "/home". "/etc" gives "/", and a name without a
// slash gives ".".
std::string withoutLastComponent(const std::string& folder) {
    std::string trimmed = folder;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    auto slash = trimmed.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : trimmed.substr(0, slash);
}

} // namespace

std::string listCommand(const std::string& path) {
    // Double quotes let the remote shell expand the variable; the single quotes of the general
    // case would look for a folder literally named "$HOME".
    if (path == "$HOME") return "cd \"$HOME\" && pwd && ls -1Ap";
    return "cd -- " + AgentProcess::shellQuote(path) + " && pwd && ls -1Ap";
}

std::string downloadCommand(const std::string& path) {
    return "cat -- " + AgentProcess::shellQuote(path);
}

std::string sshProgram() {
    return LocalAgentEnvironment::findExecutable("ssh").value_or("/usr/bin/ssh");
}

std::optional<std::string> run(ProcessLauncher& launcher, const RemoteTargetProfile& target,
                               const std::string& remoteCommand, size_t maxBytes, const RunOptions& options,
                               std::stop_token stop) {
    // Checked before anything is started, so a refused destination never reaches an ssh command
    // line.
    if (target.sshDestinationProblem()) return std::nullopt;
    ProcessSpec spec;
    spec.executable = options.sshProgram.empty() ? sshProgram() : options.sshProgram;
    spec.arguments = AgentProcess::buildSSHArguments(target, remoteCommand);
    spec.environment = LocalAgentEnvironment::enrichedEnvironment();
    spec.pipeStdin = false; // the null device: our own standard input never reaches a remote shell
    auto started = launcher.spawn(spec);
    if (!started) return std::nullopt;
    std::shared_ptr<Process> process = started.value();

    std::string collected;
    ProcessWaitOptions wait;
    wait.timeout = options.timeout;
    wait.drainAfterExit = options.drainAfterExit;
    wait.stderrKeepLimit = 0;
    // Raw bytes, so a binary download stays intact; standard error is not kept.
    wait.onChunk = [&](int stream, std::string_view bytes) {
        // Stream 1 is standard output. A chunk that crosses the cap is cut: with a cap of 10 and 8
        // bytes collected, a chunk of 5 adds 2. Later chunks are ignored without stopping ssh, so
        // its exit status still counts.
        if (stream == 1 && collected.size() < maxBytes)
            collected.append(bytes.substr(0, maxBytes - collected.size()));
    };
    // wait() stops the whole group on time-out and always reaps the child before it returns.
    ProcessExit exit = process->wait({}, wait, stop);
    // Partial output of a failed run is discarded. Output cut at the cap is still returned, so a
    // result of exactly `maxBytes` bytes may be incomplete.
    if (stop.stop_requested() || exit.timedOut || exit.signaled || exit.status != 0 || collected.empty())
        return std::nullopt;
    return collected;
}

std::optional<Json> listingJSON(const std::string& output) {
    if (!Text::isValidUtf8(output)) return std::nullopt;
    std::vector<std::string> pieces = Text::split(output, '\n');
    std::string folder = Text::trim(pieces.front());
    Json entries = Json::array();
    // Starts at 1 because piece 0 is the folder printed by pwd.
    for (size_t i = 1; i < pieces.size(); ++i) {
        std::string line = Text::trim(pieces[i]);
        if (line.empty() || line == "./" || line == "../") continue;
        // The -p option of ls marks a folder with a final slash. In "/home/me" the line "docs/"
        // gives the name "docs" and the path "/home/me/docs"; in "/" the path is "/docs", without
        // a doubled slash.
        bool isDirectory = Text::endsWith(line, "/");
        std::string name = isDirectory ? line.substr(0, line.size() - 1) : line;
        std::string path = Text::endsWith(folder, "/") ? folder + name : folder + "/" + name;
        entries.push_back({{"name", name}, {"path", path}, {"is_directory", isDirectory}});
    }
    Json answer = {{"path", folder}, {"entries", entries}};
    if (folder != "/") answer["parent"] = withoutLastComponent(folder);
    return answer;
}

} // namespace zerva::SSHFileCommand
