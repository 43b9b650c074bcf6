// Codex's providers from its "config.toml" (provider tables and the `model_provider` / `model` keys, read
// line by line) and Claude Code's from its "settings.json" (model and endpoint only).
#include "core/discovery/ProviderCatalog.hpp"
#include "core/discovery/AgentFiles.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <map>

namespace zerva {

namespace {

using namespace AgentFiles;

// A substring of the hosts of Anthropic's own service.
constexpr std::string_view kAnthropicDomain = "anthropic.com";

// `key = value` with the value cut at its first "#" and unquoted; none when the line has no "=".
std::optional<std::pair<std::string, std::string>> tomlPair(const std::string& line) {
    // The split is at the first "=", so a value may contain more of them: `a = "b=c"` gives the
    // key a and the value b=c.
    const size_t equals = line.find('=');
    if (equals == std::string::npos) return std::nullopt;
    std::string key = Text::trim(std::string_view(line).substr(0, equals));
    std::string value = Text::trim(std::string_view(line).substr(equals + 1));
    if (const size_t hash = value.find('#'); hash != std::string::npos)
        value = Text::trim(value.substr(0, hash));
    return std::make_pair(std::move(key), Text::trimChars(value, kQuoteSet));
}

} // namespace

// Makes one pass over the lines, collecting provider slugs in file order with their names and
// endpoints, plus the chosen provider and model; the catalog is built only afterwards. That way a
// provider's table may come before or after the details that depend on the whole file, such as
// whether it defines "openai" itself.
ProviderCatalog readCodexProviderCatalog(const std::filesystem::path& codexHome,
                                         const std::vector<std::string>& fallbackModels,
                                         const std::string& defaultName) {
    auto text = readConfigText(codexHome / "config.toml");
    // Without a readable file there is one provider, "openai", under the caller's name for it,
    // with the fallback models and no active model.
    if (!text) return {"openai", "", {{"openai", defaultName, fallbackModels, "", "custom"}}};

    std::optional<std::string> table;
    std::vector<std::string> slugs;
    std::map<std::string, std::string> names, baseURLs;
    std::string provider, model;
    for (const std::string& raw : Text::split(*text, '\n')) {
        const std::string line = Text::trim(raw);
        if (line.empty() || line.front() == '#') continue;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            const std::string inner = Text::trim(std::string_view(line).substr(1, line.size() - 2));
            if (!Text::startsWith(inner, "model_providers.")) {
                table.reset();
                continue;
            }
            // 16 is the length of "model_providers.", so `[model_providers."abc"]` leaves abc once
            // the quotes are trimmed. The number must change together with the prefix tested
            // above.
            const std::string slug = Text::trimChars(std::string_view(inner).substr(16), kQuoteSet);
            if (slug.empty()) continue;
            table = slug;
            // Recorded at the header, so a provider whose table sets neither name nor endpoint is
            // still listed. A repeated header adds no second entry.
            appendOnce(slugs, slug);
            continue;
        }
        auto pair = tomlPair(line);
        // An empty value counts as not set: `name = ""` leaves the provider shown by its slug.
        if (!pair || pair->second.empty()) continue;
        const auto& [key, value] = *pair;
        if (table) {
            if (key == "base_url")
                baseURLs[*table] = value;
            else if (key == "name")
                names[*table] = value;
        } else if (key == "model_provider") {
            provider = value;
        } else if (key == "model") {
            model = value;
        }
    }

    // The configured model is not tied to one provider here; every entry below gets this same
    // list.
    const std::vector<std::string> models = withModelInFront(fallbackModels, model);
    auto isOpenAI = [](const std::string& slug) { return Text::equalsIgnoringCase(slug, "openai"); };
    ProviderCatalog catalog{provider.empty() ? "openai" : provider, model, {}};
    // The built-in provider is added in front unless the file has its own table for it. The
    // comparison ignores case, so a table named "OpenAI" takes its place and keeps that spelling
    // as its slug and its own endpoint.
    if (std::none_of(slugs.begin(), slugs.end(), isOpenAI))
        catalog.providers.push_back({"openai", "OpenAI 官方", models, "", "official"});
    for (const std::string& slug : slugs) {
        // Looking first with count keeps operator[] from adding empty entries to the map for
        // providers without an endpoint; the name lookup below does the same.
        const std::string baseURL = baseURLs.count(slug) ? baseURLs[slug] : "";
        if (isOpenAI(slug)) {
            catalog.providers.push_back({slug, "OpenAI 官方", models, baseURL, "official"});
        } else {
            const std::string name = names.count(slug) ? names[slug] : slug;
            catalog.providers.push_back({slug, name, models, baseURL, "custom"});
        }
    }
    return catalog;
}

// Always offers "anthropic", and adds a second provider when the endpoint points to another host.
// Settings that can't be read leave the model empty and the endpoint to the caller's fallback.
ProviderCatalog readClaudeProviderCatalog(const std::filesystem::path& claudeHome,
                                          const std::vector<std::string>& fallbackModels,
                                          const std::string& fallbackEndpoint) {
    std::string model;
    std::string endpoint;
    if (auto settings = readConfigObject(claudeHome / "settings.json")) {
        model = Text::trim(loose::string(*settings, "model").value_or(""));
        if (const Json* env = loose::object(*settings, "env"))
            endpoint = Text::trim(loose::string(*env, "ANTHROPIC_BASE_URL").value_or(""));
    }
    // The endpoint in the settings file wins; the caller's one counts only when the file gives
    // none.
    if (endpoint.empty()) endpoint = fallbackEndpoint;

    const std::vector<std::string> models = withModelInFront(fallbackModels, model);
    ProviderCatalog catalog{"anthropic", model, {{"anthropic", "Anthropic 官方", models, "", "official"}}};
    const std::string label = cleanHostLabel(endpoint);
    // A label such as "api.anthropic.com" contains the domain and adds no entry, and neither does
    // an empty label.
    if (!label.empty() && !Text::contains(label, kAnthropicDomain)) {
        catalog.providers.push_back({label, label, models, endpoint, "custom"});
        // An endpoint elsewhere means requests go there, so that provider replaces "anthropic" as
        // the active one; the active model stays the same.
        catalog.activeProvider = label;
    }
    return catalog;
}

} // namespace zerva
