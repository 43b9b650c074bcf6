// Readers of the agents' own settings files: Hermes's "config.yaml", Codex's "config.toml" and model
// caches, Claude Code's "settings.json". Each reads only the keys it names; anything unreadable or of
// another shape counts as absent.
#include "core/discovery/LocalAgentScanner.hpp"
#include "core/discovery/AgentFiles.hpp"
#include "core/discovery/HermesConfigFile.hpp"
#include "platform/Json.hpp"
#include "platform/Paths.hpp"
#include "platform/Text.hpp"

#include <algorithm>

namespace zerva {

namespace {

using namespace AgentFiles;

// The value of a top-level `key = value` line of a Codex "config.toml", before the first table header.
std::optional<std::string> readTomlTopLevel(const std::filesystem::path& codexHome, std::string_view key) {
    auto text = readConfigText(codexHome / "config.toml");
    if (!text) return std::nullopt;
    for (const std::string& raw : Text::split(*text, '\n')) {
        std::string line = Text::trim(raw);
        if (line.empty() || line.front() == '#') continue;
        // Keys below the first table header belong to that table, so the search ends here even
        // when the key appears further down.
        if (line.front() == '[') return std::nullopt;
        if (!Text::startsWith(line, key)) continue;
        std::string rest = Text::trim(std::string_view(line).substr(key.size()));
        if (!Text::startsWith(rest, "=")) continue; // `model` must not match `model_provider`
        rest = Text::trim(std::string_view(rest).substr(1));
        // The trailing comment goes before the quotes are looked at; otherwise the closing quote
        // of `"high" # note` would not be the last character.
        if (auto hash = rest.find('#'); hash != std::string::npos) rest = Text::trim(rest.substr(0, hash));
        // Quotes are removed only as a matching pair. The size check keeps a single quote
        // character from counting as both the opening and the closing one.
        if (rest.size() >= 2 &&
            ((rest.front() == '"' && rest.back() == '"') || (rest.front() == '\'' && rest.back() == '\'')))
            rest = rest.substr(1, rest.size() - 2);
        rest = Text::trim(rest);
        // An empty value does not end the search; a later top-level line with the same key can
        // still supply one.
        if (!rest.empty()) return rest;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string>
LocalAgentScanner::readCodexConfiguredModel(const std::filesystem::path& codexHome) {
    return readTomlTopLevel(codexHome, "model");
}

std::optional<std::string>
LocalAgentScanner::readCodexReasoningEffort(const std::filesystem::path& codexHome) {
    return readTomlTopLevel(codexHome, "model_reasoning_effort");
}

std::optional<std::string> LocalAgentScanner::readCodexReasoningEffort() {
    return readCodexReasoningEffort(Paths::homeDirectory() / ".codex");
}

// Gathers slugs from the first cache file that yields any, in two groups: `listed` for entries
// marked for display, `spare` for the others the API supports. The spare group is used only when
// nothing is listed. The preferred model leads the result whether or not the cache knows it.
std::vector<std::string>
LocalAgentScanner::readCodexCachedModels(const std::optional<std::string>& preferredModel,
                                         const std::filesystem::path& codexHome) {
    std::vector<std::string> listed, spare;
    for (const char* file : {"models_cache.json", "models_cache.codex_work_desktop.json"}) {
        auto doc = readConfigObject(codexHome / file);
        if (!doc) continue;
        auto models = doc->find("models");
        // One entry that is not an object rules out the whole file, and the next one is tried.
        if (models == doc->end() || !models->is_array() ||
            !std::all_of(models->begin(), models->end(), [](const Json& m) { return m.is_object(); }))
            continue;
        for (const Json& entry : *models) {
            std::string slug = Text::trim(loose::string(entry, "slug").value_or(""));
            if (slug.empty()) continue;
            auto visibility = loose::string(entry, "visibility");
            if (visibility && Text::lowercase(*visibility) == "list") {
                listed.push_back(std::move(slug));
            } else {
                auto inApi = entry.find("supported_in_api");
                // Only an explicit false drops the entry; a missing or non-boolean
                // "supported_in_api" counts as supported.
                if (inApi == entry.end() || !inApi->is_boolean() || inApi->get<bool>())
                    spare.push_back(std::move(slug));
            }
        }
        // The files are alternatives and are never merged: the second is read only when the first
        // gave no usable slug.
        if (!listed.empty() || !spare.empty()) break;
    }
    std::vector<std::string> out;
    if (preferredModel) appendOnce(out, Text::trim(*preferredModel));
    // appendOnce skips the preferred model when it comes round again: preferred "b" with listed
    // "a", "b", "c" gives "b", "a", "c".
    for (std::string& id : listed.empty() ? spare : listed)
        appendOnce(out, std::move(id));
    return out;
}

// Tells only whether one of the two keys in the "env" object holds a string that is not blank; the
// value itself is neither returned nor checked. A missing file or an "env" of another shape gives
// false.
bool LocalAgentScanner::claudeSettingsHoldCredential() {
    auto doc = readConfigObject(Paths::homeDirectory() / ".claude" / "settings.json");
    if (!doc) return false;
    auto env = doc->find("env");
    if (env == doc->end() || !env->is_object()) return false;
    for (const char* key : {"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN"}) {
        auto value = env->find(key);
        if (value != env->end() && value->is_string() && !Text::isBlank(value->get_ref<const std::string&>()))
            return true;
    }
    return false;
}

// Pools the names and models of the custom providers into two separate lists, each in the order
// first seen, so a model shared by two providers appears once and its provider can't be told from
// the result. Without a readable file both lists stay as constructed.
LocalAgentScanner::HermesConfig LocalAgentScanner::readHermesConfig(const std::filesystem::path& hermesHome) {
    HermesConfig out;
    const std::optional<HermesConfigFile> file = HermesConfigFile::read(hermesHome);
    if (!file) return out;
    for (const HermesConfigFile::Provider& provider : file->providers) {
        if (!provider.custom) continue;
        appendOnce(out.providers, provider.name);
        for (const std::string& model : provider.models)
            appendOnce(out.models, model);
    }
    return out;
}

} // namespace zerva
