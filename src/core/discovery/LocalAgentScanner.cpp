/*
 * Turns an agent kind or a manifest into an installed-or-not answer with program path, version and
 * a status note in Chinese. Generic kinds go through a fixed table row whose programs are looked
 * up first and whose app bundles count only when no program is found. Manifest agents go through
 * one lookup shared by the status check and the version command, so both settle on a program by
 * the same rule. In either path the program is found before its version is asked for, and a
 * missing version never undoes the detection.
 */
#include "core/discovery/LocalAgentScanner.hpp"

#include "core/adapters/AgentAdapterManifest.hpp"
#include "core/discovery/LocalAgentEnvironment.hpp"
#include "core/discovery/ManifestVersionCommand.hpp"

#include <filesystem>

namespace zerva {

// Each row is filled by position: programs, app bundles, models, install command, download page. A
// field added or moved in GenericAgentSpec therefore shifts the values of every row here. The
// install commands are only returned as text; nothing in this file runs them.
LocalAgentScanner::GenericAgentSpec LocalAgentScanner::genericAgentSpec(AgentKind kind) {
    using K = AgentKind;
    switch (kind) {
    case K::cursor:
        // The order of the programs is their priority: the more specific "cursor-agent" is tried
        // before the plain "agent", a name that another program could also carry.
        return {{"cursor-agent", "agent"},
                {"/Applications/Cursor.app"},
                {"auto", "claude-4.5-sonnet", "gpt-5", "gemini-2.5-pro"},
                "curl https://cursor.com/install -fsS | bash",
                "https://cursor.com/cli"};
    case K::geminiCLI:
        return {{"gemini"},
                {},
                {"gemini-2.5-pro", "gemini-2.5-flash"},
                "npm install -g @google/gemini-cli",
                "https://github.com/google-gemini/gemini-cli"};
    case K::aider:
        return {{"aider"},
                {},
                {"default", "sonnet", "gpt-4o", "deepseek"},
                "python3 -m pip install -U aider-install && aider-install",
                "https://aider.chat"};
    case K::goose:
        return {{"goose"},
                {"/Applications/Goose.app"},
                {"default"},
                "brew install block-goose-cli || curl -fsSL "
                "https://github.com/block/goose/releases/download/stable/download_cli.sh | bash",
                "https://block.github.io/goose/"};
    case K::copilotCLI:
        return {{"copilot", "github-copilot-cli"},
                {},
                {"default", "claude-sonnet-4.5", "gpt-5"},
                "npm install -g @github/copilot",
                "https://github.com/features/copilot/cli"};
    case K::amp:
        return {{"amp"}, {}, {"default"}, "npm install -g @sourcegraph/amp", "https://ampcode.com"};
    case K::qwenCode:
        return {{"qwen"},
                {},
                {"qwen3-coder-plus", "default"},
                "npm install -g @qwen-code/qwen-code",
                "https://github.com/QwenLM/qwen-code"};
    case K::kimiCLI:
        return {{"kimi"},
                {},
                {"kimi-k2", "default"},
                "uv tool install --python 3.13 kimi-cli || pipx install kimi-cli",
                "https://github.com/MoonshotAI/kimi-cli"};
    case K::droid:
        return {
            {"droid"}, {}, {"default"}, "curl -fsSL https://app.factory.ai/cli | sh", "https://factory.ai"};
    case K::openhands:
        return {{"openhands"},
                {},
                {"default"},
                "uv tool install openhands || pipx install openhands",
                "https://www.all-hands.dev"};
    case K::windsurf:
        // No install command exists in this row, so a caller has only the download page to offer
        // and must handle the absent value.
        return {{"windsurf"},
                {"/Applications/Windsurf.app"},
                {"default"},
                std::nullopt,
                "https://windsurf.com/download"};
    case K::kiro:
        return {{"kiro-cli", "kiro"},
                {"/Applications/Kiro.app"},
                {"default"},
                "curl -fsSL https://cli.kiro.dev/install | bash",
                "https://kiro.dev"};
    case K::zed:
        return {
            {"zed"}, {"/Applications/Zed.app"}, {"default"}, "brew install --cask zed", "https://zed.dev"};
    case K::cline:
        return {{"cline"}, {}, {"default"}, "npm install -g cline", "https://cline.bot"};
    default:
        // With no programs and no app bundles, probeGeneric can only report such a kind as not
        // found. The model list still holds "default", which keeps the rule that a row's models
        // are never empty.
        return {{}, {}, {"default"}, std::nullopt, "https://github.com"};
    }
}

// Only the file name is shown, not the folder: "/usr/local/bin/gemini" with version "1.2.0" gives
// "已就绪（gemini 1.2.0）", and with an empty version "已就绪（gemini）" without a stray space.
std::string LocalAgentScanner::readyNote(const std::string& programPath, const std::string& version) {
    std::string name = std::filesystem::path(programPath).filename().string();
    return "已就绪（" + name + (version.empty() ? "" : " " + version) + "）";
}

LocalAgentScanner::ProbeResult LocalAgentScanner::probeGeneric(AgentKind kind, std::string_view displayName,
                                                               std::stop_token stop) {
    const GenericAgentSpec spec = genericAgentSpec(kind);
    ProbeResult r;
    if (auto program = LocalAgentEnvironment::findFirstExecutable(spec.binaries)) {
        // Detection is settled before the version is read, so a program that gives no version is
        // still reported as installed, and its note just leaves the version out.
        r.detected = true;
        r.binaryPath = *program;
        r.version =
            LocalAgentEnvironment::runQuickVersion(*program, {"--version"}, kProgramVersionTimeLimit, stop);
        r.note = readyNote(r.binaryPath, r.version);
        return r;
    }
    // Reached only when no program was found. The first installed app bundle decides, and the
    // result is detected with an empty binaryPath, so a caller must check the path before it tries
    // to start anything.
    for (const std::string& app : spec.appPaths) {
        if (!LocalAgentEnvironment::isAppInstalled(app)) continue;
        r.detected = true;
        r.note = "检测到 " + std::filesystem::path(app).filename().string() + "（可安装对应 CLI 远程调用）";
        return r;
    }
    r.note = "未检测到 " + std::string(displayName);
    return r;
}

LocalAgentScanner::ManifestStatus
LocalAgentScanner::resolveManifestStatus(const AgentAdapterManifest& manifest,
                                         std::string_view preferredBinary, std::stop_token stop) {
    ManifestStatus status;
    const std::string program = manifestProgram(manifest, preferredBinary);
    if (program.empty()) {
        // The note names the program the user would have to install, for which the first listed
        // one stands. The manifest's own name is used when it lists none, since front() must not
        // be called on an empty list.
        status.statusNote =
            "未检测到 " + (manifest.binaries.empty() ? manifest.name : manifest.binaries.front());
        return status;
    }
    status.detected = true;
    status.binaryPath = program;
    // A manifest without version arguments starts no process at all; running the program bare
    // could launch the agent itself. The agent then counts as detected with an empty version.
    if (!manifest.versionArgs.empty())
        status.version = LocalAgentEnvironment::runQuickVersion(program, manifest.versionArgs,
                                                                kProgramVersionTimeLimit, stop);
    status.statusNote = readyNote(program, status.version);
    return status;
}

std::string manifestProgram(const AgentAdapterManifest& manifest, std::string_view preferredBinary) {
    // A preferred program that does not resolve is no error: the search silently goes on with the
    // manifest's list, in its order, and the first hit wins.
    std::string program = LocalAgentEnvironment::resolveExplicitBinary(preferredBinary);
    if (!program.empty()) return program;
    for (const std::string& name : manifest.binaries)
        if (auto found = LocalAgentEnvironment::findExecutable(name)) return *found;
    return {};
}

std::optional<std::vector<std::string>> manifestVersionCommand(const AgentAdapterManifest& manifest,
                                                               std::string_view preferredBinary) {
    // Tested before the lookup, so a manifest without a version command costs no search for its
    // program.
    if (manifest.versionArgs.empty()) return std::nullopt;
    std::string program = manifestProgram(manifest, preferredBinary);
    if (program.empty()) return std::nullopt;
    // The program comes first and each argument stays its own element, with no shell quoting:
    // "/usr/local/bin/tool" and the argument "--version" give a list of two.
    std::vector<std::string> command{std::move(program)};
    command.insert(command.end(), manifest.versionArgs.begin(), manifest.versionArgs.end());
    return command;
}

} // namespace zerva
