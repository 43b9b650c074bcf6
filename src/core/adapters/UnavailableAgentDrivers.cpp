/*
 * Works out how an agent is to be started or called, without starting or calling it. acpLaunchPlan
 * lays the profile's own values over those of a matching manifest and ends with built-in defaults.
 * openAICompatiblePlan combines the profile, the session's model and two settings, which
 * parseWhole turns into numbers or drops.
 */
#include "core/adapters/UnavailableAgentDrivers.hpp"

#include "core/adapters/AgentManifestRegistry.hpp"
#include "core/adapters/AgentProcess.hpp"

#include <charconv>

namespace zerva {

namespace {

template <typename T> std::optional<T> parseWhole(const std::string& text) {
    // Like a plain decimal reader: one optional sign, no blanks, nothing after the number.
    std::string_view s = text;
    // std::from_chars takes a leading minus but no plus, so the plus is removed by hand. "+5"
    // gives 5, while "+-5" must be refused here or it would read as -5.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return std::nullopt;
    }
    T value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The whole text must be used up: "12abc" gives none, and so does "0.7" read as an integer.
    // Empty text and numbers out of range fail through `ec`.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

} // namespace

AcpLaunchPlan acpLaunchPlan(const AgentProfile& agent, const PylonSession& session,
                            const Path& manifestsDirectory) {
    std::optional<AgentAdapterManifest> manifest;
    if (agent.manifestID) {
        for (auto& m : AgentAdapterManifestRegistry::loadAll(manifestsDirectory)) {
            if (m.id == *agent.manifestID) {
                manifest = std::move(m);
                break;
            }
        }
    }
    AcpLaunchPlan plan;
    std::vector<std::string> candidates = manifest ? manifest->binaries : std::vector<std::string>{};
    // The agent's id comes last, so an agent without a manifest still has a name to look for.
    candidates.push_back(agent.id);
    plan.executable = AgentProcess::resolveExecutable(agent.binaryPath, candidates);
    // Arguments are replaced as a whole, not merged; a custom list that is set but empty still
    // wins over the manifest's. The environment below follows the same rule.
    if (agent.customArgsTemplate)
        plan.arguments = *agent.customArgsTemplate;
    else if (manifest && manifest->acpCommandArgs)
        plan.arguments = *manifest->acpCommandArgs;
    else
        plan.arguments = {"acp"};
    if (agent.customEnv)
        plan.extraEnv = *agent.customEnv;
    else if (manifest)
        plan.extraEnv = manifest->env;
    plan.cwd = session.cwd;
    return plan;
}

OpenAICompatiblePlan openAICompatiblePlan(const AgentProfile& agent, const PylonSession& session,
                                          const std::map<std::string, std::string>& settings) {
    OpenAICompatiblePlan plan{agent.endpointURL, agent.apiKey,
                              session.model.empty() ? agent.defaultModel : session.model, std::nullopt,
                              std::nullopt};
    if (auto t = settings.find("temperature"); t != settings.end())
        plan.temperature = parseWhole<double>(t->second);
    if (auto m = settings.find("max_tokens"); m != settings.end())
        plan.maxTokens = parseWhole<int64_t>(m->second);
    return plan;
}

} // namespace zerva
