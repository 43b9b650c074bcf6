// Hermes's providers: its "config.yaml" read line by line (only the shapes of its model section, its
// custom-providers list and its providers map), then the built-in providers it has a key, a sign-in or a
// model cache for. ".env" and "auth.json" are read for names only; their values never leave this file.
#include "core/discovery/ProviderCatalog.hpp"
#include "core/discovery/ProviderCatalogSupport.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace zerva {

namespace {

using namespace ProviderCatalogSupport;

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

struct OpenItem {
    std::string key; // providers map only
    std::string name;
    std::string baseURL;
    std::string defaultModel;
    std::vector<std::string> models;
};

enum class Section { none, customProviders, providersMap, model };

class ConfigParser {
public:
    explicit ConfigParser(EntryTable& table) : table_(table) {}

    void line(std::string_view raw) {
        // Line ends are trimmed too, so a file saved with CR LF reads like one with LF.
        const std::string t = Text::trim(raw);
        if (t.empty() || t.front() == '#') return;
        size_t indent = 0;
        while (indent < raw.size() && raw[indent] == ' ')
            ++indent;
        if (indent == 0) return startSection(t);
        switch (section_) {
        case Section::none:
            return;
        case Section::model:
            return modelLine(t);
        case Section::providersMap:
            return mapLine(t, indent);
        case Section::customProviders:
            return customLine(t, indent);
        }
    }

    void finish() { closeSection(); }

    std::string activeProvider, activeModel, modelBaseURL;

private:
    static std::string valueAfter(std::string_view t, std::string_view prefix) {
        return trimChars(t.substr(prefix.size()), kQuoteSet);
    }

    void closeSection() {
        if (section_ == Section::providersMap)
            flushMapProvider();
        else if (section_ == Section::customProviders)
            flushCustomProvider();
    }

    void startSection(const std::string& t) {
        closeSection();
        inModels_ = false;
        if (Text::startsWith(t, "custom_providers:"))
            section_ = Section::customProviders;
        else if (Text::startsWith(t, "providers:"))
            section_ = Section::providersMap;
        else if (Text::startsWith(t, "model:"))
            section_ = Section::model;
        else
            section_ = Section::none;
    }

    void modelLine(const std::string& t) {
        if (Text::startsWith(t, "default:"))
            activeModel = valueAfter(t, "default:");
        else if (Text::startsWith(t, "provider:"))
            activeProvider = valueAfter(t, "provider:");
        else if (Text::startsWith(t, "base_url:"))
            modelBaseURL = valueAfter(t, "base_url:");
    }

    void addModelLine(const std::string& t, size_t indent, size_t expectedIndent) {
        const size_t colon = t.find(':');
        if (colon == std::string::npos) return;
        const std::string id = trimChars(std::string_view(t).substr(0, colon), kListSet);
        if (indent == expectedIndent) appendOnce(item_.models, id);
    }

    void mapLine(const std::string& t, size_t indent) {
        if (indent == 2 && t.find(':') != std::string::npos) {
            flushMapProvider();
            item_.key = trimChars(std::string_view(t).substr(0, t.find(':')), kQuoteSet);
            return;
        }
        if (item_.key.empty()) return;
        if (inModels_) {
            if (indent > 4) return addModelLine(t, indent, 6);
            inModels_ = false;
        }
        if (indent != 4) return;
        if (Text::startsWith(t, "name:"))
            item_.name = valueAfter(t, "name:");
        else if (Text::startsWith(t, "base_url:"))
            item_.baseURL = valueAfter(t, "base_url:");
        else if (Text::startsWith(t, "model:"))
            item_.defaultModel = valueAfter(t, "model:");
        else if (t == "models:") {
            inModels_ = true;
            listIndent_ = 4;
        }
    }

    void customLine(const std::string& t, size_t indent) {
        if (Text::startsWith(t, "- name:") || (Text::startsWith(t, "name:") && !inModels_)) {
            if (!item_.name.empty()) flushCustomProvider();
            item_.name =
                trimChars(Text::replaceAll(Text::replaceAll(t, "- name:", ""), "name:", ""), kQuoteSet);
        } else if (!inModels_ && Text::startsWith(t, "base_url:")) {
            item_.baseURL = valueAfter(t, "base_url:");
        } else if (!inModels_ && Text::startsWith(t, "model:")) {
            item_.defaultModel = valueAfter(t, "model:");
        } else if (t == "models:") {
            inModels_ = true;
            listIndent_ = indent;
        } else if (inModels_) {
            if (indent > listIndent_)
                addModelLine(t, indent, listIndent_ + 2);
            else
                inModels_ = false;
        }
    }

    void flushCustomProvider() {
        table_.upsert(item_.name, item_.name, item_.baseURL, item_.models, item_.defaultModel, "custom");
        item_ = {};
        inModels_ = false;
    }

    void flushMapProvider() {
        table_.upsert(item_.key, item_.name, item_.baseURL, item_.models, item_.defaultModel, "custom");
        item_ = {};
        inModels_ = false;
    }

    EntryTable& table_;
    Section section_ = Section::none;
    OpenItem item_;
    bool inModels_ = false;
    size_t listIndent_ = 0;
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
        const bool hasValue = !trimChars(std::string_view(line).substr(equals + 1), " \"'\t\r").empty();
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
    auto text = readConfigText(hermesHome / "config.yaml");
    if (!text) return {};
    EntryTable table;
    ConfigParser parser(table);
    for (const std::string& line : Text::split(*text, '\n'))
        parser.line(line);
    parser.finish();

    if (!parser.activeProvider.empty() && !table.contains(parser.activeProvider)) {
        const std::vector<std::string> models =
            parser.activeModel.empty() ? fallbackModels : std::vector<std::string>{parser.activeModel};
        table.upsert(parser.activeProvider, parser.activeProvider, parser.modelBaseURL, models,
                     parser.activeModel, "custom");
    }
    for (const ProviderCatalogEntry& entry : readHermesBuiltInProviders(hermesHome))
        table.upsert(entry.slug, entry.name, entry.baseURL, entry.models, "", "official");
    return {parser.activeProvider, parser.activeModel, table.inOrder()};
}

} // namespace zerva
