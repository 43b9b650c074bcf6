/*
 * Turns one agent turn into a single run of an outside program and reports its text. run() finds
 * the manifest and the executable, chooses the environment, builds the arguments and waits for the
 * output. The command line comes from the first source that applies: the user's template, the
 * manifest of a custom agent, then the table by kind. arguments() and promptOnStdin() have to
 * agree on that source, otherwise the prompt would be left out or delivered twice.
 */
#include "core/adapters/GenericCLIDriver.hpp"

#include "core/adapters/AgentManifestRegistry.hpp"
#include "core/adapters/DriverSupport.hpp"
#include "core/discovery/LocalAgentScanner.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Text.hpp"

namespace zerva {

namespace {

// Trimmed and lower-cased first, so " Auto " counts as leaving the choice of model to the program.
bool isImplicitModel(const std::string& model) {
    std::string m = Text::lowercase(Text::trim(model));
    return m.empty() || m == "default" || m == "auto";
}

} // namespace

std::vector<std::string> renderCLIArgsTemplate(const std::vector<std::string>& tmpl,
                                               const std::string& prompt, const std::string& model,
                                               const std::string& cwd,
                                               const std::optional<std::string>& sessionID) {
    DriverSupport::Placeholders values{prompt, model, cwd, sessionID.value_or("")};
    bool dropModel = isImplicitModel(model);
    std::vector<std::string> out;
    out.reserve(tmpl.size());
    for (size_t i = 0; i < tmpl.size(); ++i) {
        const std::string& e = tmpl[i];
        // With model "auto", {"-m", "{{model}}", "{{prompt}}"} shrinks to the prompt alone.
        // Dropping only the placeholder would leave "-m" to swallow the next argument. The bound
        // check guards a flag that comes last.
        if (dropModel && (e == "--model" || e == "-m") && i + 1 < tmpl.size() && tmpl[i + 1] == "{{model}}") {
            ++i; // the flag goes with its placeholder
            continue;
        }
        out.push_back(DriverSupport::fillPlaceholders(e, values));
    }
    return out;
}

std::string GenericCLIDriver::turnModel(const PylonSession& session, const AgentProfile& agent) {
    return Text::trim(Text::isBlank(session.model) ? agent.defaultModel : session.model);
}

// Manifest names come first, then the kind's own; without a manifest only the latter remain.
std::vector<std::string> GenericCLIDriver::candidates(const AgentProfile& agent,
                                                      const std::optional<AgentAdapterManifest>& manifest) {
    std::vector<std::string> names = manifest ? manifest->binaries : std::vector<std::string>{};
    for (const auto& b : LocalAgentScanner::genericAgentSpec(agent.kind).binaries)
        names.push_back(b);
    return names;
}

std::vector<std::string> GenericCLIDriver::arguments(const AgentProfile& agent, const PylonSession& session,
                                                     const std::string& prompt,
                                                     const std::optional<AgentAdapterManifest>& manifest) {
    std::string model = turnModel(session, agent);
    std::string cwd = SessionStore::expandTilde(session.cwd);
    // An empty template counts as none and falls through to the next source.
    if (agent.customArgsTemplate && !agent.customArgsTemplate->empty())
        return renderCLIArgsTemplate(*agent.customArgsTemplate, prompt, model, cwd,
                                     session.externalSessionID);
    // For kinds other than customAgent a manifest does not shape the arguments, though it still
    // supplies program names and environment.
    if (manifest && agent.kind == AgentKind::customAgent)
        return manifest->renderArguments(prompt, model, cwd, session.externalSessionID);

    bool explicitModel = !isImplicitModel(model);
    // Appends the model pair only when a model was really chosen. It adds at the end, so anything
    // that must come last has to be added after this call.
    auto with = [&](std::vector<std::string> args, std::vector<std::string> modelPair) {
        if (explicitModel) args.insert(args.end(), modelPair.begin(), modelPair.end());
        return args;
    };
    const std::string endOfOptions = "--";
    switch (agent.kind) {
    case AgentKind::cursor: {
        auto args = with({"--print", "--output-format", "text"}, {"--model", model});
        // Has to follow with(): a "--model" placed after "--" would be read as plain text, not as
        // an option.
        args.insert(args.end(), {endOfOptions, prompt});
        return args;
    }
    case AgentKind::geminiCLI:
        // The value is empty on purpose, as run() sends the prompt through standard input. This
        // case and the qwenCode one must match promptOnStdin().
        return with({"--prompt="}, {"-m", model});
    case AgentKind::aider:
        return with({"--message=" + prompt, "--yes-always", "--no-auto-commits"}, {"--model", model});
    case AgentKind::goose:
        return {"run", "--text=" + prompt};
    case AgentKind::qwenCode:
        return with({"--prompt="}, {"--model", model});
    case AgentKind::copilotCLI:
        return with({"--prompt=" + prompt}, {"--model", model});
    case AgentKind::kimiCLI:
        return with({"-p", prompt}, {"--model", model}); // its parser takes the next word as the value
    case AgentKind::amp:
        return {"--execute=" + prompt};
    case AgentKind::droid: {
        auto args = with({"exec"}, {"--model", model});
        args.insert(args.end(), {endOfOptions, prompt});
        return args;
    }
    case AgentKind::openhands:
        return {"--headless", "--task=" + prompt};
    case AgentKind::kiro:
        return {"chat", "--no-interactive", endOfOptions, prompt};
    default:
        return {prompt};
    }
}

bool GenericCLIDriver::promptOnStdin(const AgentProfile& agent,
                                     const std::optional<AgentAdapterManifest>& manifest) {
    // These two checks mirror the first two branches of arguments(): a template or a custom
    // agent's manifest places the prompt itself, so nothing goes to standard input.
    if (agent.customArgsTemplate && !agent.customArgsTemplate->empty()) return false;
    if (manifest && agent.kind == AgentKind::customAgent) return false;
    return agent.kind == AgentKind::geminiCLI || agent.kind == AgentKind::qwenCode;
}

std::optional<AgentAdapterManifest> GenericCLIDriver::manifestFor(const AgentProfile& agent,
                                                                  const Path& manifestsDirectory) {
    if (!agent.manifestID) return std::nullopt;
    // The first manifest with the id wins. An id that matches nothing gives none, and run()
    // carries on with the kind's own names and arguments.
    for (auto& m : AgentAdapterManifestRegistry::loadAll(manifestsDirectory))
        if (m.id == *agent.manifestID) return std::move(m);
    return std::nullopt;
}

void GenericCLIDriver::run(AgentTurn& turn) {
    const AgentProfile& agent = turn.agent;
    std::optional<AgentAdapterManifest> manifest = manifestFor(agent, turn.manifestsDirectory);
    std::string executable = AgentProcess::resolveExecutable(agent.binaryPath, candidates(agent, manifest));
    if (executable.empty()) {
        DriverSupport::emit(turn, AgentTurnEvent::failed("未检测到 " + agent.displayName +
                                                         " CLI，请在 Zerva 中安装或配置可执行文件路径"));
        return;
    }
    std::map<std::string, std::string> env;
    // The profile's environment replaces the manifest's as a whole, even when it is empty; the two
    // are not merged.
    if (agent.customEnv)
        env = *agent.customEnv;
    else if (manifest)
        env = manifest->env;

    const bool onStdin = promptOnStdin(agent, manifest);
    auto collected = DriverSupport::runCollectingText(turn, executable,
                                                      arguments(agent, turn.session, turn.prompt, manifest),
                                                      turn.session.cwd, env, onStdin ? turn.prompt : "");
    // Tested before the exit status, since a program stopped by the user would otherwise be
    // reported as failed.
    if (turn.run->interrupted()) return;
    if (collected.outcome.status != 0) {
        DriverSupport::emit(turn, AgentTurnEvent::failed(
                                      DriverSupport::exitFailureText(collected.outcome, agent.displayName)));
        return;
    }
    // Carries the whole collected text, trimmed at both ends.
    DriverSupport::emit(turn, AgentTurnEvent::completed(Text::trim(collected.text)));
}

std::unique_ptr<AgentDriver> makeGenericCLIDriver() {
    return std::make_unique<GenericCLIDriver>();
}

} // namespace zerva
