#pragma once
// Small pieces the command-line and HTTP agent drivers share: reading settings, the remote command line
// (PATH export, change of folder, quoted words), the local working folder, the exit-status failure text,
// the plain-text line collector, and the check that an address is an HTTP URL.
// Stateless; safe from any thread.
#include "core/adapters/AgentDriver.hpp"
#include "core/adapters/AgentProcess.hpp"
#include "platform/HttpClient.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva::DriverSupport {

// The PATH export every remote command begins with (it ends in "; ").
inline constexpr std::string_view kRemotePathExport =
    "export "
    "PATH=\"$HOME/.local/bin:/opt/homebrew/bin:/usr/local/bin:$HOME/.bun/bin:$HOME/.opencode/bin:/usr/bin:"
    "$PATH\"; ";

// The setting's value, or "" when absent.
std::string setting(const std::map<std::string, std::string>& settings, std::string_view key);
// "auto_approve" when present ("true" exactly), else the profile's own flag.
bool autoApprove(const std::map<std::string, std::string>& settings, const AgentProfile& agent);
// The session's model, or the profile's default model when the session's is empty.
std::string sessionModel(const PylonSession& session, const AgentProfile& agent);

// Every argument single-quoted, joined by single blanks.
std::string quotedWords(const std::vector<std::string>& arguments);
// "cd '<folder>' 2>/dev/null || cd \"$HOME\"; ", or "cd \"$HOME\"; " without a folder.
std::string remoteFolderPrefix(const std::optional<std::string>& folder);

// The session's folder trimmed and tilde-expanded; the home folder when it is empty or does not exist.
std::string localWorkingFolder(std::string_view sessionCwd);

// What a missing-program text names when nothing was configured: the program searched for and the PATH
// folders searched, e.g. "codex（已搜索 PATH：/usr/local/bin:/usr/bin）".
std::string searchedProgram(std::string_view name);

// The first 400 characters of the standard-error text made fit to show (ChildOutputText::failureText), else
// `name` + " 退出码 " + status.
std::string exitFailureText(const AgentProcess::Outcome& outcome, std::string_view name);

// Runs a program whose standard output is the answer: each line is emitted at once as a text delta with
// its line feed (terminal escapes taken out) and collected. `input`, when not empty, is written to its
// standard input, which is then closed. Returns the outcome and the collected text.
struct CollectedRun {
    AgentProcess::Outcome outcome;
    std::string text;
};
CollectedRun runCollectingText(AgentTurn& turn, const std::string& executable,
                               const std::vector<std::string>& arguments, const std::string& cwd,
                               const std::map<std::string, std::string>& extraEnv,
                               std::string_view input = {});

// The values of the template placeholders "{{prompt}}" and "{prompt}", "{{model}}", "{{cwd}}" and
// "{{session_id}}".
struct Placeholders {
    std::string prompt, model, cwd, sessionID;
};
// Replaces every placeholder of `text` in one pass: inserted values are never looked at again, so a prompt
// that holds "{{cwd}}" stays as written.
std::string fillPlaceholders(std::string_view text, const Placeholders& values);

// An absolute http or https URL with a host.
using zerva::isHttpURL;

// Passes events on until the run is interrupted; nothing reaches the caller after that.
inline void emit(AgentTurn& turn, const AgentTurnEvent& event) {
    if (!turn.run->interrupted()) turn.onEvent(event);
}

} // namespace zerva::DriverSupport
