#pragma once
// The model providers an agent can use, which models each offers and which provider and model are active,
// read afresh on every call from the agents' own configuration (Claude Code, Codex, Hermes, OpenCode), a
// fixed rule for the Google kinds, the agent's remote target, and the "cc-switch" database. Everything here
// only reads: no agent file is written, created or locked, and no credential found in those files is
// copied into a result (environment and sign-in files are read for which names they hold). Stateless
// functions, safe from any thread; they block for the file reads and never fail or log.
#include "core/models/AgentProfile.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

struct ProviderCatalogEntry {
    std::string slug;
    std::string name;
    std::vector<std::string> models; // display order; may be empty
    std::string baseURL;             // empty for a vendor's own service
    std::string source;              // "official", "custom" or "cc-switch"
    bool operator==(const ProviderCatalogEntry&) const = default;
};

struct ProviderCatalog {
    std::string activeProvider;
    std::string activeModel;
    std::vector<ProviderCatalogEntry> providers;
    bool operator==(const ProviderCatalog&) const = default;
};

// The host of a URL text exactly as the URL parser gives it (trimmed first); empty when the text is no URL
// with a scheme and a non-empty host.
std::string cleanHostLabel(std::string_view text);
// JSON with "//" and "/* */" comments outside strings removed; nothing else changes.
std::string stripJSONComments(std::string_view text);
// Primary then secondary entries, trimmed, blank ones dropped, entries with the same slug or name (any
// letter case) folded into the first one seen; every result entry is "custom".
std::vector<ProviderCatalogEntry> mergeProviderEntries(const std::vector<ProviderCatalogEntry>& primary,
                                                       const std::vector<ProviderCatalogEntry>& secondary);

// The catalog the model-options route shows for `agent`: the primary catalog of its kind (or of its active
// remote target when `isLocalTarget` is false), then the "cc-switch" entries, with the active provider and
// model settled. A local target always yields at least one entry. Base URLs are masked (maskedURL).
ProviderCatalog readProviderCatalog(const AgentProfile& agent, bool isLocalTarget,
                                    const std::filesystem::path& homeDirectory);

// The per-agent readers; each reads only its own files below the folder it is given.
// Hermes ("config.yaml", plus the built-in providers' cache, ".env" and "auth.json"): nothing at all
// without "config.yaml".
ProviderCatalog readHermesFullProviderCatalog(const std::filesystem::path& hermesHome,
                                              const std::vector<std::string>& fallbackModels);
// The built-in Hermes providers that are configured, signed in or cached.
std::vector<ProviderCatalogEntry> readHermesBuiltInProviders(const std::filesystem::path& hermesHome);
// Codex ("config.toml"): one "openai" entry named `defaultName` when the file is missing.
ProviderCatalog readCodexProviderCatalog(const std::filesystem::path& codexHome,
                                         const std::vector<std::string>& fallbackModels,
                                         const std::string& defaultName);
// Claude Code ("settings.json"): "anthropic", plus the endpoint's host when it is not Anthropic's.
ProviderCatalog readClaudeProviderCatalog(const std::filesystem::path& claudeHome,
                                          const std::vector<std::string>& fallbackModels,
                                          const std::string& fallbackEndpoint);
// OpenCode: sign-in names, then the providers of its four configuration files merged.
ProviderCatalog readOpenCodeProviderCatalog(const std::filesystem::path& homeDirectory,
                                            const std::vector<std::string>& fallbackModels);
// The "cc-switch" database's rows for the kind's products, opened read-only; empty for kinds it does not
// serve and without touching the file system.
ProviderCatalog readCCSwitchProviders(AgentKind kind, const std::filesystem::path& homeDirectory,
                                      const std::vector<std::string>& fallbackModels);

} // namespace zerva
