// The shared catalog helpers and the assembly of one agent's catalog from its readers.
#include "core/discovery/ProviderCatalog.hpp"

#include "platform/Text.hpp"
#include "platform/URLParts.hpp"

#include <algorithm>
#include <memory>

namespace zerva {

namespace {

// Substrings of the hosts of the vendors' own services.
constexpr std::string_view kGoogleAPIDomain = "googleapis.com";

// "default" is a placeholder for no particular model, in any letter case. The selection code
// passes over it as long as a concrete model can be found.
bool isDefaultModel(std::string_view model) {
    return Text::equalsIgnoringCase(model, "default");
}

// For "default", "gpt-5" the result is "gpt-5"; an empty list or one of placeholders only gives an
// empty string, which tells the caller to try its next source.
std::string firstUsableModel(const std::vector<std::string>& models) {
    for (const std::string& model : models)
        if (!isDefaultModel(model)) return model;
    return {};
}

// The profile's model list wins over its single default model. The result may be empty, so its
// users must not assume a first element.
std::vector<std::string> fallbackModelsOf(const AgentProfile& agent) {
    if (!agent.availableModels.empty()) return agent.availableModels;
    if (!agent.defaultModel.empty()) return {agent.defaultModel};
    return {};
}

ProviderCatalog googleCatalog(const AgentProfile& agent, const std::vector<std::string>& fallbackModels) {
    ProviderCatalog catalog{"google", firstUsableModel(fallbackModels), {}};
    catalog.providers.push_back({"google", "Google 官方", fallbackModels, "", "official"});
    const std::string label = cleanHostLabel(agent.endpointURL);
    // A custom endpoint adds a second entry only when its host lies outside Google's API domain.
    // The active provider stays "google" even then, unless the profile's own provider setting
    // overrides it in readProviderCatalog.
    if (!label.empty() && !Text::contains(label, kGoogleAPIDomain))
        catalog.providers.push_back({label, label, fallbackModels, agent.endpointURL, "custom"});
    return catalog;
}

// Picks the reader by kind and hands it the folder it expects: OpenCode gets the home folder
// itself, because its files lie in several places below it. Kinds without a reader return an empty
// catalog, which readProviderCatalog fills with profileEntry.
ProviderCatalog localCatalog(const AgentProfile& agent, const std::vector<std::string>& fallbackModels,
                             const std::filesystem::path& home) {
    switch (agent.kind) {
    case AgentKind::antigravity:
    case AgentKind::gemini:
        return googleCatalog(agent, fallbackModels);
    case AgentKind::codex:
    case AgentKind::gpt:
        return readCodexProviderCatalog(home / ".codex", fallbackModels, agent.displayName);
    case AgentKind::hermes:
        return readHermesFullProviderCatalog(home / ".hermes", fallbackModels);
    case AgentKind::opencode:
        return readOpenCodeProviderCatalog(home, fallbackModels);
    case AgentKind::claudeCode:
    case AgentKind::claudeAI:
        return readClaudeProviderCatalog(home / ".claude", fallbackModels, agent.endpointURL);
    default:
        return {};
    }
}

// An endpoint with a readable host makes the entry "custom" and puts the host in its name, such as
// "Aider · localhost"; without one the entry keeps the plain display name and counts as
// "official".
ProviderCatalogEntry profileEntry(const AgentProfile& agent, const std::vector<std::string>& fallbackModels) {
    const std::string label = cleanHostLabel(agent.endpointURL);
    if (label.empty()) return {agent.id, agent.displayName, fallbackModels, agent.endpointURL, "official"};
    return {agent.id, agent.displayName + " · " + label, fallbackModels, agent.endpointURL, "custom"};
}

ProviderCatalog remoteCatalog(const AgentProfile& agent, const std::vector<std::string>& fallbackModels) {
    const std::vector<RemoteTargetProfile> targets = agent.resolvedRemoteTargets();
    // The first target serves when the active id matches none of them. This needs a non-empty
    // list, and `chosen` points into the local `targets`, so its strings must be copied out before
    // the function returns.
    const RemoteTargetProfile* chosen = &targets.front();
    for (const RemoteTargetProfile& target : targets)
        if (target.id == agent.activeRemoteTargetID) {
            chosen = &target;
            break;
        }
    std::string name = Text::trim(chosen->label);
    if (name.empty()) name = agent.displayName;
    // The active model is left empty on purpose of the contract with readProviderCatalog, which
    // then takes it from the profile or from the entry's models.
    return {chosen->id, "", {{chosen->id, std::move(name), fallbackModels, chosen->endpoint, "custom"}}};
}

} // namespace

std::string cleanHostLabel(std::string_view text) {
    const std::string trimmed = Text::trim(text);
    if (trimmed.empty()) return {};
    const std::optional<URLParts> url = URLParts::parse(trimmed);
    return url ? url->host : std::string();
}

// One pass that tracks whether it is inside a string, so the "//" of a URL value survives while
// the same two characters after the value start a comment.
std::string stripJSONComments(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    bool escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            out.push_back(c);
            // A backslash shields exactly the next character. In \" the quote does not end the
            // string, whereas in \\" the second backslash uses up the shield and the quote ends
            // it.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            out.push_back(c);
            inString = true;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            const size_t end = text.find('\n', i + 2);
            if (end == std::string_view::npos) break;
            i = end - 1; // the line feed is copied by the next round
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const size_t end = text.find("*/", i + 2);
            if (end == std::string_view::npos) break;
            // Leaves the index on the closing slash; the loop's increment then steps past it.
            i = end + 1;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Adds the primary entries, then the secondary ones, through the same folding step, so duplicates
// within one list are folded too. Slug "openai" with models a, b followed by slug "OpenAI" with b,
// c gives one "openai" entry with a, b, c.
std::vector<ProviderCatalogEntry> mergeProviderEntries(const std::vector<ProviderCatalogEntry>& primary,
                                                       const std::vector<ProviderCatalogEntry>& secondary) {
    std::vector<ProviderCatalogEntry> merged;
    auto add = [&merged](const ProviderCatalogEntry& entry) {
        const std::string slug = Text::trim(entry.slug);
        const std::string name = Text::trim(entry.name);
        if (slug.empty() && name.empty()) return;
        for (ProviderCatalogEntry& existing : merged) {
            // Either a matching slug or a matching name is enough. An entry that matches two
            // earlier ones is folded into the first of them only, and those two stay separate.
            if (!Text::equalsIgnoringCase(existing.slug, slug) &&
                !Text::equalsIgnoringCase(existing.name, name))
                continue;
            if (existing.name.empty()) existing.name = name;
            if (existing.baseURL.empty()) existing.baseURL = entry.baseURL;
            // Model ids are compared exactly, unlike slugs and names, so ids that differ only in
            // letter case are both kept.
            for (const std::string& model : entry.models)
                if (std::find(existing.models.begin(), existing.models.end(), model) == existing.models.end())
                    existing.models.push_back(model);
            existing.source = "custom";
            return;
        }
        // A blank slug or name is filled from the other one. Entries in the merged list thus have
        // both, and the blank field of a later entry cannot match one by accident.
        merged.push_back(
            {slug.empty() ? name : slug, name.empty() ? slug : name, entry.models, entry.baseURL, "custom"});
    };
    for (const ProviderCatalogEntry& entry : primary)
        add(entry);
    for (const ProviderCatalogEntry& entry : secondary)
        add(entry);
    return merged;
}

// Collects the providers first and settles the active provider and model afterwards, because the
// model may depend on the chosen provider's entry. The order of preference is the profile, its
// primary catalog, then "cc-switch".
ProviderCatalog readProviderCatalog(const AgentProfile& agent, bool isLocalTarget,
                                    const std::filesystem::path& homeDirectory) {
    const std::vector<std::string> fallbackModels = fallbackModelsOf(agent);
    std::string requestedProvider;
    if (auto it = agent.runtimeSettings.find("provider"); it != agent.runtimeSettings.end())
        requestedProvider = Text::trim(it->second);
    std::string preferredModel = Text::trim(agent.defaultModel);
    // The placeholder is cleared here so that a profile set to "default" does not hide a concrete
    // model found in the agent's own configuration.
    if (isDefaultModel(preferredModel)) preferredModel.clear();

    ProviderCatalog primary;
    if (isLocalTarget) {
        primary = localCatalog(agent, fallbackModels, homeDirectory);
        // Ensures at least one provider for a local target, as remoteCatalog does for a remote
        // one; the front() call further down depends on it.
        if (primary.providers.empty()) primary.providers.push_back(profileEntry(agent, fallbackModels));
    } else {
        primary = remoteCatalog(agent, fallbackModels);
    }
    const ProviderCatalog switched = readCCSwitchProviders(agent.kind, homeDirectory, fallbackModels);

    ProviderCatalog result;
    // Only the provider list is moved out; the active provider and model of `primary` are still
    // read below.
    result.providers = std::move(primary.providers);
    result.providers.insert(result.providers.end(), switched.providers.begin(), switched.providers.end());

    // The requested provider is taken as it is, even when no entry carries that name. "auto" means
    // no request and lets the next source decide; the first entry's slug is the last resort.
    if (!requestedProvider.empty() && requestedProvider != "auto")
        result.activeProvider = requestedProvider;
    else if (!primary.activeProvider.empty())
        result.activeProvider = primary.activeProvider;
    else if (!switched.activeProvider.empty())
        result.activeProvider = switched.activeProvider;
    else
        result.activeProvider = result.providers.front().slug;

    if (!preferredModel.empty())
        result.activeModel = preferredModel;
    else if (!primary.activeModel.empty())
        result.activeModel = primary.activeModel;
    else if (!switched.activeModel.empty())
        result.activeModel = switched.activeModel;
    // The active provider may be given by slug or by name, so both are compared. Only the first
    // matching entry is asked: if it has no concrete model, the loop ends and the fallback models
    // are tried instead of another provider's.
    if (result.activeModel.empty()) {
        for (const ProviderCatalogEntry& entry : result.providers) {
            if (!Text::equalsIgnoringCase(entry.slug, result.activeProvider) &&
                !Text::equalsIgnoringCase(entry.name, result.activeProvider))
                continue;
            result.activeModel = firstUsableModel(entry.models);
            break;
        }
    }
    if (result.activeModel.empty()) result.activeModel = firstUsableModel(fallbackModels);
    // Guarantees a non-empty active model: a profile whose only model is "default", with none
    // found elsewhere, ends up with "default" again.
    if (result.activeModel.empty()) result.activeModel = "default";

    // Endpoints are shown to the phone: a password or key written into one stays here.
    for (ProviderCatalogEntry& entry : result.providers)
        entry.baseURL = maskedURL(entry.baseURL);
    return result;
}

} // namespace zerva
