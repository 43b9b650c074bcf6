#pragma once
// The model providers an agent can use and which provider and model are active. For now only what the
// profile itself says is reported: the agents' own configuration files are not read yet, so the list of
// providers is always empty. Pure; any thread; never fails.
#include "core/models/AgentProfile.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace zerva {

struct ProviderCatalogEntry {
    std::string slug;
    std::string name;
    std::vector<std::string> models;
    std::string baseURL;
    std::string source; // "official", "custom" or "cc-switch"
    bool operator==(const ProviderCatalogEntry&) const = default;
};

struct ProviderCatalog {
    std::string activeProvider;
    std::string activeModel;
    std::vector<ProviderCatalogEntry> providers;
    bool operator==(const ProviderCatalog&) const = default;
};

// Active provider: the stored runtime setting "provider" trimmed, unless it is "auto". Active model: the
// trimmed default model, unless it is "default" in any letter case. Either may be empty.
ProviderCatalog readProviderCatalog(const AgentProfile& agent, bool isLocalTarget,
                                    const std::filesystem::path& homeDirectory);

} // namespace zerva
