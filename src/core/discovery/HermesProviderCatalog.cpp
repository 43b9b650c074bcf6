// Hermes's providers: those its "config.yaml" names (HermesConfigFile), then the built-in providers it has
// a key, a sign-in or a model cache for. ".env" and "auth.json" are read for names only; their values never leave this file.
#include "core/discovery/ProviderCatalog.hpp"
#include "core/discovery/HermesConfigFile.hpp"
#include "core/discovery/AgentFiles.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace zerva {

namespace {

using namespace AgentFiles;

struct BuiltInProvider {
    std::string_view slug;
    std::string_view name;
    std::vector<std::string_view> environmentNames;
    std::vector<std::string_view> aliases;
    std::vector<std::string> fallbackModels;
};

const std::vector<BuiltInProvider>& builtInProviders() {
    static const std::vector<BuiltInProvider> rows = {
        {"gemini",
         "Google Gemini",
         {"GOOGLE_API_KEY", "GEMINI_API_KEY"},
         {"gemini", "google"},
         {"gemini-2.5-pro", "gemini-2.5-flash"}},
        {"deepseek", "DeepSeek", {"DEEPSEEK_API_KEY"}, {"deepseek"}, {"deepseek-chat", "deepseek-reasoner"}},
        {"openai", "OpenAI", {"OPENAI_API_KEY"}, {"openai"}, {"gpt-5.4", "gpt-4o"}},
        {"anthropic",
         "Anthropic",
         {"ANTHROPIC_API_KEY"},
         {"anthropic"},
         {"claude-sonnet-4-5", "claude-opus-4-5"}},
        {"openrouter", "OpenRouter", {"OPENROUTER_API_KEY"}, {"openrouter"}, {}},
        {"xai", "xAI", {"XAI_API_KEY"}, {"xai", "grok"}, {}},
        {"kimi", "Moonshot / Kimi", {"MOONSHOT_API_KEY", "KIMI_API_KEY"}, {"kimi", "moonshot"}, {}},
        {"qwen", "DashScope / Qwen", {"DASHSCOPE_API_KEY", "QWEN_API_KEY"}, {"qwen", "dashscope"}, {}},
        {"zai", "Zhipu / GLM", {"ZHIPU_API_KEY", "GLM_API_KEY", "ZAI_API_KEY"}, {"zai", "zhipu", "glm"}, {}},
        {"minimax", "MiniMax", {"MINIMAX_API_KEY"}, {"minimax"}, {}},
    };
    return rows;
}

// Entries keyed by lower-cased slug, in order of first insertion.
class EntryTable {
public:
    void upsert(const std::string& rawSlug, const std::string& name, const std::string& baseURL,
                const std::vector<std::string>& models, const std::string& defaultModel,
                std::string_view source) {
        const std::string slug = Text::trim(rawSlug);
        if (slug.empty()) return;
        const std::string key = Text::lowercase(slug);
        std::string displayName = Text::trim(name);
        if (displayName.empty()) displayName = slug;
        const std::vector<std::string> newModels = withModelInFront(models, defaultModel);
        auto it = entries_.find(key);
        if (it == entries_.end()) {
            order_.push_back(key);
            entries_.emplace(
                key, ProviderCatalogEntry{slug, displayName, newModels, baseURL, std::string(source)});
            return;
        }
        ProviderCatalogEntry& existing = it->second;
        if (existing.name.empty()) existing.name = displayName;
        for (const std::string& model : newModels)
            appendOnce(existing.models, model);
        if (existing.baseURL.empty()) existing.baseURL = baseURL;
        if (existing.source != "official") existing.source = std::string(source);
    }
    bool contains(const std::string& slug) const { return entries_.count(Text::lowercase(slug)) > 0; }
    std::vector<ProviderCatalogEntry> inOrder() const {
        std::vector<ProviderCatalogEntry> out;
        for (const std::string& key : order_)
            out.push_back(entries_.at(key));
        return out;
    }

private:
    std::map<std::string, ProviderCatalogEntry> entries_;
    std::vector<std::string> order_;
};

std::map<std::string, std::vector<std::string>> readModelsCache(const std::filesystem::path& hermesHome) {
    std::map<std::string, std::vector<std::string>> cache;
    auto object = readConfigObject(hermesHome / "provider_models_cache.json");
    if (!object) return cache;
    for (const auto& [rawKey, value] : object->items()) {
        const std::string key = Text::lowercase(rawKey);
        if (Text::startsWith(key, "custom:")) continue;
        const Json* list = value.is_array() ? &value : loose::array(value, "models");
        if (!list || !std::all_of(list->begin(), list->end(), [](const Json& v) { return v.is_string(); }))
            continue;
        std::vector<std::string> models;
        for (const Json& model : *list)
            if (!model.get_ref<const std::string&>().empty()) models.push_back(model.get<std::string>());
        cache[key] = std::move(models);
    }
    return cache;
}

// The variable names ".env" gives a non-empty value. The values are looked at here and dropped.
std::set<std::string> readConfiguredNames(const std::filesystem::path& hermesHome) {
    std::set<std::string> names;
    auto text = readConfigText(hermesHome / ".env");
    if (!text) return names;
    for (const std::string& raw : Text::split(*text, '\n')) {
        const std::string line = Text::trim(raw);
        if (line.empty() || line.front() == '#') continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string name = Text::trim(std::string_view(line).substr(0, equals));
        const bool hasValue = !Text::trimChars(std::string_view(line).substr(equals + 1), " \"'\t\r").empty();
        if (!name.empty() && hasValue) names.insert(std::move(name));
    }
    return names;
}

std::set<std::string> readSignedInNames(const std::filesystem::path& hermesHome) {
    std::set<std::string> names;
    auto object = readConfigObject(hermesHome / "auth.json");
    if (!object) return names;
    if (const Json* providers = loose::object(*object, "providers"))
        for (const auto& item : providers->items())
            names.insert(Text::lowercase(item.key()));
    return names;
}

} // namespace

std::vector<ProviderCatalogEntry> readHermesBuiltInProviders(const std::filesystem::path& hermesHome) {
    const auto cache = readModelsCache(hermesHome);
    const auto configured = readConfiguredNames(hermesHome);
    const auto signedIn = readSignedInNames(hermesHome);
    std::vector<ProviderCatalogEntry> entries;
    for (const BuiltInProvider& row : builtInProviders()) {
        const bool isConfigured =
            std::any_of(row.environmentNames.begin(), row.environmentNames.end(),
                        [&](std::string_view n) { return configured.count(std::string(n)); });
        const bool isSignedIn = std::any_of(row.aliases.begin(), row.aliases.end(), [&](std::string_view a) {
            return signedIn.count(std::string(a));
        });
        std::vector<std::string> cached;
        for (std::string_view alias : row.aliases)
            if (auto it = cache.find(std::string(alias)); it != cache.end() && !it->second.empty()) {
                cached = it->second;
                break;
            }
        if (!isConfigured && !isSignedIn && cached.empty()) continue;
        entries.push_back({std::string(row.slug), std::string(row.name),
                           cached.empty() ? row.fallbackModels : cached, "", "custom"});
    }
    return entries;
}

ProviderCatalog readHermesFullProviderCatalog(const std::filesystem::path& hermesHome,
                                              const std::vector<std::string>& fallbackModels) {
    const std::optional<HermesConfigFile> file = HermesConfigFile::read(hermesHome);
    if (!file) return {};
    EntryTable table;
    for (const HermesConfigFile::Provider& item : file->providers)
        table.upsert(item.custom ? item.name : item.key, item.name, item.baseURL, item.models, item.model,
                     "custom");
    if (!file->activeProvider.empty() && !table.contains(file->activeProvider)) {
        const std::vector<std::string> models =
            file->activeModel.empty() ? fallbackModels : std::vector<std::string>{file->activeModel};
        table.upsert(file->activeProvider, file->activeProvider, file->modelBaseURL, models, file->activeModel,
                     "custom");
    }
    for (const ProviderCatalogEntry& entry : readHermesBuiltInProviders(hermesHome))
        table.upsert(entry.slug, entry.name, entry.baseURL, entry.models, "", "official");
    return {file->activeProvider, file->activeModel, table.inOrder()};
}

} // namespace zerva
