#pragma once
// Finds the agents installed on this machine and what is known about them: one probe per agent product
// with its own program, the generic command-line agents' fixed table, manifest agents, and the readers of
// the agents' own settings files. A family of static functions; none keeps state, and each is safe from
// any thread. Probes never fail and never log: a missing program, an unreadable file, a closed port or an
// overrun time limit yields a result with fewer facts. Probes block on child processes and loopback
// requests, each bounded by its time limit and by `stop`.
//
// Settings files are read only for the facts used here; a credential found in one is tested for being
// non-empty and never copied into a result.
#include "core/models/AgentKind.hpp"
#include "platform/Dates.hpp"

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

struct AgentAdapterManifest;
class HttpClient;

class LocalAgentScanner {
public:
    // What one probe found. A probe leaves the fields it has nothing for empty or false. A signed-out agent
    // still counts as detected; its note then contains "未登录".
    struct ProbeResult {
        bool detected = false;
        std::string binaryPath;
        std::string version;
        std::vector<std::string> models;
        std::string defaultModel;     // the product's own configured default (Codex only)
        bool refreshedOnline = false; // models just fetched from the product, not the cache (Antigravity)
        std::string endpoint;         // base URL of the product's local server (OpenCode, Ollama)
        bool serverReachable = false;
        std::string note; // user-facing status text
        bool operator==(const ProbeResult&) const = default;
    };

    // Fixed data of one generic command-line agent kind.
    struct GenericAgentSpec {
        std::vector<std::string> binaries;         // program names to look up, in priority order
        std::vector<std::string> appPaths;         // app bundles whose presence counts as installed
        std::vector<std::string> defaultModels;    // offered when the profile has none; never empty
        std::optional<std::string> installCommand; // one shell line, or absent
        std::string downloadURL;
        bool operator==(const GenericAgentSpec&) const = default;
    };

    struct ManifestStatus {
        bool detected = false;
        std::string binaryPath;
        std::string version;
        std::string statusNote;
        bool operator==(const ManifestStatus&) const = default;
    };

    struct HermesConfig {
        std::vector<std::string> providers; // custom provider names, file order, each once
        std::vector<std::string> models;    // model ids of all custom providers, file order, each once
        bool operator==(const HermesConfig&) const = default;
    };

    static constexpr std::string_view kOpenCodeBase = "http://127.0.0.1:4096";
    static constexpr std::string_view kOllamaBase = "http://127.0.0.1:11434";
    // How long a fetched Antigravity model list is served from the profile before it is fetched again.
    static constexpr std::chrono::seconds kAgyModelsMaxAge{21600};

    // Antigravity/Gemini ("agy"). The model list is fetched with "agy models" only when forced, when the
    // cache is empty, when no refresh time is known or when it is kAgyModelsMaxAge old; otherwise
    // `cachedModels` is served.
    static ProbeResult probeAgy(const std::vector<std::string>& cachedModels,
                                std::optional<Timestamp> lastRefreshed, bool forceRefresh,
                                Timestamp now = Dates::now(), std::stop_token stop = {});
    // Codex: version, sign-in state from "codex login status", models from the Codex home's caches.
    static ProbeResult probeCodex(std::stop_token stop = {});
    // Claude Code: version, sign-in state from "claude auth status" unless its settings hold a key.
    static ProbeResult probeClaude(std::stop_token stop = {});
    // Hermes: version and the models of its "config.yaml".
    static ProbeResult probeHermes(std::stop_token stop = {});
    // OpenCode: its program and whether its loopback server at `base` answers. `endpoint` is `base`.
    static ProbeResult probeOpenCode(HttpClient& http, std::string_view base = kOpenCodeBase,
                                     std::stop_token stop = {});
    // Ollama's loopback server at `base`: its local models. `endpoint` is `base` + "/v1".
    static ProbeResult probeOllama(HttpClient& http, std::string_view base = kOllamaBase,
                                   std::stop_token stop = {});
    // A generic kind by its table row: the first of its programs (with its "--version"), else its app.
    // `displayName` names it in the not-found note. Programs and app paths are left empty when none.
    static ProbeResult probeGeneric(AgentKind kind, std::string_view displayName, std::stop_token stop = {});
    // How long the "--version" of a command-line agent that has no probe of its own may take: many start
    // on Node.js and its bundle, which takes seconds on a loaded machine (Gemini CLI: 4 s at a load of 30).
    static constexpr std::chrono::seconds kProgramVersionTimeLimit{8};

    // GET `url` within 1 s, no redirect followed: true for a status from 200 to 499.
    static bool checkHTTPReachable(HttpClient& http, const std::string& url, std::stop_token stop = {});

    static std::optional<std::string> findCodexBinary();
    // The top-level `model` / `model_reasoning_effort` of the Codex home's "config.toml" (keys before the
    // first table header only), unquoted and without a trailing comment.
    static std::optional<std::string> readCodexConfiguredModel(const std::filesystem::path& codexHome);
    static std::optional<std::string> readCodexReasoningEffort(const std::filesystem::path& codexHome);
    static std::optional<std::string> readCodexReasoningEffort();
    // The model ids of the Codex home's model caches: listed entries, else those supported in the API;
    // `preferredModel` first; each id once.
    static std::vector<std::string> readCodexCachedModels(const std::optional<std::string>& preferredModel,
                                                          const std::filesystem::path& codexHome);
    // Whether "~/.claude/settings.json" sets a non-empty ANTHROPIC_API_KEY or CLAUDE_CODE_OAUTH_TOKEN in its
    // "env". The value itself is never returned.
    static bool claudeSettingsHoldCredential();

    // The custom providers of the Hermes home's "config.yaml" (HermesConfigFile). Missing, unreadable or
    // non-UTF-8 file: both lists empty.
    static HermesConfig readHermesConfig(const std::filesystem::path& hermesHome);

    // The fixed row of a generic kind; every other kind gets the fallback row (no programs, model "default").
    static GenericAgentSpec genericAgentSpec(AgentKind kind);

    // Whether a manifest agent's program is installed: the typed `preferredBinary` when it resolves, else
    // the first of the manifest's `binaries` on the enriched PATH; with its `versionArgs` output (3 s).
    static ManifestStatus resolveManifestStatus(const AgentAdapterManifest& manifest,
                                                std::string_view preferredBinary, std::stop_token stop = {});

    // "已就绪（<file name>[ <version>]）".
    static std::string readyNote(const std::string& programPath, const std::string& version);
};

} // namespace zerva
