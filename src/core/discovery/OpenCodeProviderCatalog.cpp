// OpenCode's providers: the names it is signed in to (its sign-in file is read for member names only) and
// the providers of its JSON-with-comments configuration files, merged in file order.
#include "core/discovery/ProviderCatalog.hpp"
#include "core/discovery/AgentFiles.hpp"
#include "platform/Text.hpp"

#include <algorithm>

namespace zerva {

namespace {

using namespace AgentFiles;

std::string signInDisplayName(const std::string& name) {
    // The lowercase copy is for comparing only. An unknown name is returned in its original
    // spelling, so "OpenAI" becomes "OpenAI 官方" while "MyProxy" stays "MyProxy".
    const std::string lower = Text::lowercase(name);
    if (lower == "deepseek") return "DeepSeek 官方";
    if (lower == "openai") return "OpenAI 官方";
    if (lower == "anthropic") return "Anthropic 官方";
    if (lower == "google" || lower == "gemini") return "Google 官方";
    if (lower == "opencode-go") return "OpenCode Go";
    return name;
}

// Makes one entry per member of a configuration's "provider" object. The member name becomes the
// slug, and also the display name when "name" is missing or blank.
std::vector<ProviderCatalogEntry> configEntries(const Json& providers,
                                                const std::vector<std::string>& fallbackModels) {
    std::vector<ProviderCatalogEntry> entries;
    // Stands in for a provider value that is not an object, so the lookups below find nothing and
    // the provider still gets an entry with its id and the fallback models. It is static because
    // `value` refers to it without copying.
    static const Json kEmpty = Json::object();
    // nlohmann::json keeps members sorted by their bytes, which is code-point order for UTF-8.
    for (const auto& [id, raw] : providers.items()) {
        const Json& value = raw.is_object() ? raw : kEmpty;
        std::string name = Text::trim(loose::string(value, "name").value_or(""));
        if (name.empty()) name = id;
        std::string baseURL;
        if (const Json* options = loose::object(value, "options"))
            baseURL = loose::string(*options, "baseURL").value_or("");
        // Whitelisted models come before the declared ones: a whitelist of "b" and a "models"
        // object with the member "a" give b, a. Whitelist elements that are not strings are
        // skipped, as get would throw on them.
        std::vector<std::string> models;
        if (const Json* whitelist = loose::array(value, "whitelist"))
            for (const Json& model : *whitelist)
                if (model.is_string()) appendOnce(models, model.get<std::string>());
        if (const Json* declared = loose::object(value, "models"))
            for (const auto& item : declared->items())
                appendOnce(models, item.key());
        // The fallback models replace an empty list only; they are never mixed with models the
        // configuration names.
        if (models.empty()) models = fallbackModels;
        entries.push_back({id, std::move(name), std::move(models), std::move(baseURL), "custom"});
    }
    return entries;
}

} // namespace

ProviderCatalog readOpenCodeProviderCatalog(const std::filesystem::path& homeDirectory,
                                            const std::vector<std::string>& fallbackModels) {
    ProviderCatalog catalog;
    if (auto auth = readConfigObject(homeDirectory / ".local/share/opencode/auth.json")) {
        for (const auto& item : auth->items()) {
            const std::string name = Text::trim(item.key());
            if (name.empty()) continue;
            // The "official" mark lasts only while no configuration file has a "provider" object,
            // because mergeProviderEntries marks every entry it returns as "custom".
            catalog.providers.push_back({name, signInDisplayName(name), fallbackModels, "", "official"});
        }
    }
    // The order is the priority. In a merge the earlier entry keeps its slug, name and non-empty
    // base URL, while later files can add models and fill a missing URL.
    for (const char* file : {".config/opencode/opencode.jsonc", ".config/opencode/opencode.json",
                             ".opencode/opencode.jsonc", ".opencode/opencode.json"}) {
        auto text = readConfigText(homeDirectory / file);
        if (!text) continue;
        // Comments are stripped from the ".json" files as well. A file that still does not parse,
        // or whose top level is no object, is skipped without affecting the others.
        auto config = loose::parse(stripJSONComments(*text));
        if (!config || !config->is_object()) continue;
        if (catalog.activeModel.empty()) {
            const std::string model = Text::trim(loose::string(*config, "model").value_or(""));
            // Only the first slash separates the provider, since a model id may hold slashes
            // itself: "openrouter/openai/gpt-5" gives "openrouter" and "openai/gpt-5". A value
            // without a slash is ignored, and a later file may then supply the pair.
            if (const size_t slash = model.find('/'); slash != std::string::npos) {
                catalog.activeProvider = model.substr(0, slash);
                catalog.activeModel = model.substr(slash + 1);
            }
        }
        if (const Json* providers = loose::object(*config, "provider"))
            catalog.providers =
                mergeProviderEntries(catalog.providers, configEntries(*providers, fallbackModels));
    }
    return catalog;
}

} // namespace zerva
