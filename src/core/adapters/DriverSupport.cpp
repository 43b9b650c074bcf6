/*
 * Provides the steps agent drivers share around a child process: choosing model, approval and
 * folder beforehand, building remote command text, then running the program and wording its
 * failure. `runCollectingText` is the central piece: it passes each output line to the turn's
 * events and also gathers it, so the caller can send the whole answer at the end.
 * `fillPlaceholders` inserts raw values into templates. Nothing is kept between calls.
 */
#include "core/adapters/DriverSupport.hpp"

#include "core/adapters/ChildOutputText.hpp"
#include "core/discovery/LocalAgentEnvironment.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Paths.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace zerva::DriverSupport {

std::string searchedProgram(std::string_view name) {
    auto environment = LocalAgentEnvironment::enrichedEnvironment();
    // Works on a local copy, since `operator[]` adds an empty PATH when there is none.
    return std::string(name) + "（已搜索 PATH：" + environment["PATH"] + "）";
}

std::string setting(const std::map<std::string, std::string>& settings, std::string_view key) {
    auto it = settings.find(std::string(key));
    // An absent key and an empty value look the same to the caller.
    return it == settings.end() ? std::string() : it->second;
}

bool autoApprove(const std::map<std::string, std::string>& settings, const AgentProfile& agent) {
    auto it = settings.find("auto_approve");
    // A setting that is present overrides the profile even when it is not "true": "1" or "TRUE"
    // turns approval off although the profile's flag is on.
    return it != settings.end() ? it->second == "true" : agent.autoApprove;
}

std::string sessionModel(const PylonSession& session, const AgentProfile& agent) {
    return session.model.empty() ? agent.defaultModel : session.model;
}

std::string quotedWords(const std::vector<std::string>& arguments) {
    std::vector<std::string> words;
    words.reserve(arguments.size());
    for (const auto& a : arguments)
        words.push_back(AgentProcess::shellQuote(a));
    return Text::join(words, " ");
}

std::string remoteFolderPrefix(const std::optional<std::string>& folder) {
    if (!folder) return "cd \"$HOME\"; ";
    // The quoted folder is taken literally by the remote shell, so a leading "~" is not expanded
    // there. The closing ";" lets the following command run whichever `cd` succeeded.
    return "cd " + AgentProcess::shellQuote(*folder) + " 2>/dev/null || cd \"$HOME\"; ";
}

std::string localWorkingFolder(std::string_view sessionCwd) {
    std::string folder = Text::trim(sessionCwd);
    std::string home = Paths::homeDirectory().string();
    if (folder.empty()) return home;
    folder = SessionStore::expandTilde(folder);
    std::error_code ec;
    // With the `error_code` form a failed lookup does not throw; it counts as missing and the home
    // folder is used.
    return std::filesystem::exists(folder, ec) ? folder : home;
}

std::string exitFailureText(const AgentProcess::Outcome& outcome, std::string_view name) {
    std::string err = ChildOutputText::failureText(outcome.text, 400);
    if (!err.empty()) return err;
    return std::string(name) + " 退出码 " + std::to_string(outcome.status);
}

CollectedRun runCollectingText(AgentTurn& turn, const std::string& executable,
                               const std::vector<std::string>& arguments, const std::string& cwd,
                               const std::map<std::string, std::string>& extraEnv, std::string_view input) {
    // The line callback below writes into this by reference, so it has to stay alive until
    // `streamProcess` returns.
    CollectedRun result;
    // Lines arrive on this thread, one at a time, so the text needs no lock.
    auto onLine = [&](const std::string& line) {
        // Plain text meant for a terminal: its colours and cursor moves mean nothing on the phone.
        std::string piece =
            (ChildOutputText::hasEscapes(line) ? ChildOutputText::withoutEscapes(line) : line) + "\n";
        // Appended before the emit because `piece` is moved from there. After an interruption
        // lines may still be collected here, while `emit` passes nothing on.
        result.text += piece;
        emit(turn, AgentTurnEvent::textDelta(std::move(piece)));
    };
    // Without input no pipe object is made and `streamProcess` gets a null pointer.
    auto stdinPipe = input.empty() ? nullptr : std::make_shared<ProcessStdin>();
    result.outcome =
        AgentProcess::streamProcess(*turn.launcher, *turn.run, executable, arguments, cwd,
                                    turn.timeoutSeconds, extraEnv, stdinPipe, input, onLine, true);
    return result;
}

// Values go in raw, without the shell quoting that `CustomCommandDriver::shellCommand` adds, so
// the result is not fit to be used as a shell command line.
std::string fillPlaceholders(std::string_view text, const Placeholders& values) {
    // At one position the longer prompt form wins, as "{{prompt}}" also holds "{prompt}".
    const std::pair<std::string_view, const std::string*> names[] = {
        {"{{prompt}}", &values.prompt}, {"{prompt}", &values.prompt},          {"{{model}}", &values.model},
        {"{{cwd}}", &values.cwd},       {"{{session_id}}", &values.sessionID},
    };
    std::string out;
    // Leaves room for one copy of the prompt; the string grows by itself if more is inserted.
    out.reserve(text.size() + values.prompt.size());
    size_t pos = 0;
    while (pos < text.size()) {
        bool replaced = false;
        if (text[pos] == '{') {
            for (const auto& [name, value] : names) {
                if (text.substr(pos, name.size()) == name) {
                    out += *value;
                    // Advances over the placeholder in the template, never over the inserted
                    // value, which is why values are not scanned again.
                    pos += name.size();
                    replaced = true;
                    break;
                }
            }
        }
        // A brace that starts no known name is copied like any other character. With the prompt
        // hi, "{{{prompt}}}" gives "{hi}": the first brace is copied, the placeholder matches one
        // position later, and the last brace follows.
        if (!replaced) out.push_back(text[pos++]);
    }
    return out;
}

} // namespace zerva::DriverSupport
