#pragma once
// Hermes's "config.yaml", read line by line for the three shapes the gateway uses: the "model:" section,
// the "custom_providers:" list and the "providers:" map. The one reader of that file: the Hermes probe,
// the Hermes settings schema and the provider catalog all take their facts from it. Lines of any other
// shape are skipped one by one, so a hand-edited file still yields what it can. Pure; any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

struct HermesConfigFile {
    struct Provider {
        bool custom = true;              // an item of "custom_providers:"; else of the "providers:" map
        std::string key;                 // the map's item key; empty for a custom provider
        std::string name;                // "name:", trimmed of blanks and quotes
        std::string baseURL;             // "base_url:"
        std::string model;               // "model:", the item's default model
        std::vector<std::string> models; // the "models:" block's ids, file order, each once
        bool operator==(const Provider&) const = default;
    };

    // The "model:" section's "default:", "provider:" and "base_url:" (the last line of each wins).
    std::string activeModel;
    std::string activeProvider;
    std::string modelBaseURL;
    std::vector<Provider> providers; // both sections, in file order

    bool operator==(const HermesConfigFile&) const = default;

    static HermesConfigFile parse(std::string_view text);
    // "config.yaml" in `hermesHome`; none when it is missing, not a regular file, too large or not UTF-8.
    static std::optional<HermesConfigFile> read(const std::filesystem::path& hermesHome);
};

} // namespace zerva
