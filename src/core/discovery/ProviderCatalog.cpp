#include "core/discovery/ProviderCatalog.hpp"

#include "platform/Text.hpp"

namespace zerva {

ProviderCatalog readProviderCatalog(const AgentProfile& agent, bool, const std::filesystem::path&) {
    ProviderCatalog catalog;
    if (auto it = agent.runtimeSettings.find("provider"); it != agent.runtimeSettings.end()) {
        std::string provider = Text::trim(it->second);
        if (provider != "auto") catalog.activeProvider = std::move(provider);
    }
    std::string model = Text::trim(agent.defaultModel);
    if (!Text::equalsIgnoringCase(model, "default")) catalog.activeModel = std::move(model);
    return catalog;
}

} // namespace zerva
