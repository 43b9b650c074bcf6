/*
 * Runs a user-configured command for one turn and reports its output as events. `run` picks the
 * environment, then either fills the command template through `shellCommand` and hands it to a
 * login shell, or starts the configured program directly with rendered arguments. Both ways meet
 * in `DriverSupport::runCollectingText`, which streams the text while the program runs. Afterwards
 * `run` sends one closing event, failed or completed, unless the turn was interrupted.
 */
#include "core/adapters/CustomCommandDriver.hpp"

#include "core/adapters/AgentProcess.hpp"
#include "core/adapters/GenericCLIDriver.hpp"
#include "core/discovery/LocalAgentEnvironment.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Text.hpp"

namespace zerva {

namespace {

// The shell's quoting where a placeholder stands: plain words (also inside "$(...)"), single or double
// quotes.
enum class Quoting { plain, single, dbl, substitution };

} // namespace

std::string CustomCommandDriver::shellCommand(std::string_view tmpl,
                                              const DriverSupport::Placeholders& values) {
    const std::pair<std::string_view, const std::string*> names[] = {
        {"{{prompt}}", &values.prompt}, {"{prompt}", &values.prompt},          {"{{model}}", &values.model},
        {"{{cwd}}", &values.cwd},       {"{{session_id}}", &values.sessionID},
    };
    // The innermost quoting is on top. The plain entry at the bottom is never popped, because pops
    // happen only in the other three states, so `back()` is always valid.
    std::vector<Quoting> stack = {Quoting::plain};
    std::string out;
    size_t pos = 0;
    while (pos < tmpl.size()) {
        char c = tmpl[pos];
        if (c == '{') {
            bool replaced = false;
            for (const auto& [name, value] : names) {
                if (tmpl.substr(pos, name.size()) != name) continue;
                std::string word = AgentProcess::shellQuote(*value);
                switch (stack.back()) {
                case Quoting::single:
                    // Inside single quotes, 'say {prompt}' with the value hi becomes 'say ''hi''':
                    // the first added quote closes the template's, the last reopens it, and the
                    // shell joins the parts into one word.
                    out += "'" + word + "'";
                    break;
                case Quoting::dbl:
                    out += "\"" + word + "\"";
                    break;
                default:
                    // Plain text and the inside of "$(...)" need nothing around the quoted word.
                    out += word;
                    break;
                }
                pos += name.size();
                replaced = true;
                break;
            }
            if (replaced) continue;
        }
        // Read before any push or pop, so the character is judged by the quoting in force where it
        // stands.
        Quoting q = stack.back();
        out.push_back(c);
        ++pos;
        // Within single quotes a backslash or dollar sign has no meaning to the shell; only the
        // next single quote matters.
        if (q == Quoting::single) {
            if (c == '\'') stack.pop_back();
            continue;
        }
        if (c == '\\' && pos < tmpl.size()) {
            // Both characters are copied unexamined, so `\"` opens no quotes and the brace in
            // `\{prompt}` starts no placeholder.
            out.push_back(tmpl[pos++]); // an escaped character carries no quoting
            continue;
        }
        // Tested before the double-quote case because "$(" also works inside double quotes.
        // Quoting starts afresh within it, and the matching ")" returns to the outer state.
        if (c == '$' && pos < tmpl.size() && tmpl[pos] == '(') {
            out.push_back(tmpl[pos++]);
            stack.push_back(Quoting::substitution);
        } else if (q == Quoting::dbl) {
            if (c == '"') stack.pop_back();
        } else if (c == '\'') {
            stack.push_back(Quoting::single);
        } else if (c == '"') {
            stack.push_back(Quoting::dbl);
        } else if (c == ')' && q == Quoting::substitution) {
            stack.pop_back();
        }
    }
    // One search covers both spellings, as "{{prompt}}" contains "{prompt}". It looks at the
    // template and not at the result, so the inserted values cannot affect it.
    if (tmpl.find("{prompt}") == std::string_view::npos) out += " " + AgentProcess::shellQuote(values.prompt);
    return out;
}

std::string CustomCommandDriver::loginShell() {
    for (const char* shell : {"/bin/zsh", "/bin/bash"})
        if (LocalAgentEnvironment::isExecutableFile(shell)) return shell;
    return "/bin/sh";
}

void CustomCommandDriver::run(AgentTurn& turn) {
    const AgentProfile& agent = turn.agent;
    const PylonSession& session = turn.session;
    std::string model = GenericCLIDriver::turnModel(session, agent);
    std::string cwd = SessionStore::expandTilde(session.cwd);
    std::map<std::string, std::string> env;
    // The profile's own variables replace the manifest's entirely; the two are not merged, and
    // even an empty custom map keeps the manifest from being read.
    if (agent.customEnv) {
        env = *agent.customEnv;
    } else if (auto manifest = GenericCLIDriver::manifestFor(agent, turn.manifestsDirectory)) {
        env = manifest->env;
    }
    std::string commandTemplate = Text::trim(agent.customCommandTemplate);
    std::string direct = Text::trim(agent.binaryPath);

    std::string executable;
    bool shellMode = false;
    std::vector<std::string> arguments;
    // A command template wins over an executable path when both are set; either one counts as
    // unset when it holds only blanks.
    if (!commandTemplate.empty()) {
        DriverSupport::Placeholders values{turn.prompt, model, cwd, session.externalSessionID.value_or("")};
        executable = loginShell();
        // `-l` makes it a login shell, which reads the user's login files, and `-c` takes the next
        // argument as the command.
        arguments = {"-lc", shellCommand(commandTemplate, values)};
        shellMode = true;
    } else if (!direct.empty()) {
        executable = AgentProcess::resolveExecutable(direct, {});
        // Used when the profile has no argument template or an empty one: the prompt is then the
        // only argument. It is a named variable because `tmpl` refers to it.
        const std::vector<std::string> defaultTemplate = {"{{prompt}}"};
        const auto& tmpl = agent.customArgsTemplate && !agent.customArgsTemplate->empty()
                               ? *agent.customArgsTemplate
                               : defaultTemplate;
        arguments = renderCLIArgsTemplate(tmpl, turn.prompt, model, cwd, session.externalSessionID);
    } else {
        DriverSupport::emit(turn, AgentTurnEvent::failed("自定义 Agent 尚未配置执行命令模板"));
        return;
    }

    auto collected = DriverSupport::runCollectingText(turn, executable, arguments, session.cwd, env);
    // An interrupted turn gets neither a failed nor a completed event from here, whatever the exit
    // status.
    if (turn.run->interrupted()) return;
    if (collected.outcome.status != 0) {
        // A shell command that fails silently is reported by its status alone; otherwise the error
        // text is used, with the agent's name as the fallback label.
        std::string text = shellMode && Text::isBlank(collected.outcome.text)
                               ? "自定义命令退出码 " + std::to_string(collected.outcome.status)
                               : DriverSupport::exitFailureText(collected.outcome, agent.displayName);
        DriverSupport::emit(turn, AgentTurnEvent::failed(text));
        return;
    }
    // The final text is trimmed as a whole, whereas the deltas already sent kept their line feeds.
    DriverSupport::emit(turn, AgentTurnEvent::completed(Text::trim(collected.text)));
}

std::unique_ptr<AgentDriver> makeCustomCommandDriver() {
    return std::make_unique<CustomCommandDriver>();
}

} // namespace zerva
