#include "core/adapters/GenericCLIDriver.hpp"

#include "core/adapters/AgentManifestRegistry.hpp"
#include "core/adapters/DriverSupport.hpp"
#include "core/discovery/LocalAgentScanner.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Text.hpp"

namespace zerva {

namespace {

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
    if (agent.customArgsTemplate && !agent.customArgsTemplate->empty())
        return renderCLIArgsTemplate(*agent.customArgsTemplate, prompt, model, cwd,
                                     session.externalSessionID);
    if (manifest && agent.kind == AgentKind::customAgent)
        return manifest->renderArguments(prompt, model, cwd, session.externalSessionID);

    bool explicitModel = !isImplicitModel(model);
    auto with = [&](std::vector<std::string> args, std::vector<std::string> modelPair,
                    bool promptLast = false) {
        if (explicitModel) args.insert(args.end(), modelPair.begin(), modelPair.end());
        if (promptLast) args.push_back(prompt);
        return args;
    };
    switch (agent.kind) {
    case AgentKind::cursor:
        return with({"--print", "--output-format", "text"}, {"--model", model}, true);
    case AgentKind::geminiCLI:
        return with({"-p", prompt}, {"-m", model});
    case AgentKind::aider:
        return with({"--message", prompt, "--yes-always", "--no-auto-commits"}, {"--model", model});
    case AgentKind::goose:
        return {"run", "--text", prompt};
    case AgentKind::copilotCLI:
    case AgentKind::qwenCode:
    case AgentKind::kimiCLI:
        return with({"-p", prompt}, {"--model", model});
    case AgentKind::amp:
        return {"-x", prompt};
    case AgentKind::droid:
        return with({"exec", prompt}, {"--model", model});
    case AgentKind::openhands:
        return {"--headless", "-t", prompt};
    case AgentKind::kiro:
        return {"chat", "--no-interactive", prompt};
    default:
        return {prompt};
    }
}

std::optional<AgentAdapterManifest> GenericCLIDriver::manifestFor(const AgentProfile& agent,
                                                                  const Path& manifestsDirectory) {
    if (!agent.manifestID) return std::nullopt;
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
    if (agent.customEnv)
        env = *agent.customEnv;
    else if (manifest)
        env = manifest->env;

    auto collected = DriverSupport::runCollectingText(
        turn, executable, arguments(agent, turn.session, turn.prompt, manifest), turn.session.cwd, env);
    if (turn.run->interrupted()) return;
    if (collected.outcome.status != 0) {
        DriverSupport::emit(turn, AgentTurnEvent::failed(
                                      DriverSupport::exitFailureText(collected.outcome, agent.displayName)));
        return;
    }
    DriverSupport::emit(turn, AgentTurnEvent::completed(Text::trim(collected.text)));
}

std::unique_ptr<AgentDriver> makeGenericCLIDriver() {
    return std::make_unique<GenericCLIDriver>();
}

} // namespace zerva
