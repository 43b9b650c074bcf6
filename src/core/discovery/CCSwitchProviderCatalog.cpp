// The providers the "cc-switch" tool keeps for an agent's product, from its SQLite database opened
// read-only with one fixed, parameter-bound query. Its rows' settings may hold keys: only the endpoint and
// the model names are taken from them.
#include "core/discovery/ProviderCatalog.hpp"
#include "core/discovery/AgentFiles.hpp"
#include "core/storage/NativeStoreSupport.hpp"
#include "platform/Text.hpp"

#include <sqlite3.h>

namespace zerva {

namespace {

using namespace AgentFiles;

// A writer holds the database only briefly; the model picker should not wait longer than this for it.
constexpr int kBusyTimeoutMs = 200;

// Maps an agent to the app types its rows are stored under. An empty list means the agent has no
// rows there, and the caller returns before building a query. The order of two types has no
// effect, since SQL's IN only tests membership.
std::vector<std::string> appTypesOf(AgentKind kind) {
    switch (kind) {
    case AgentKind::antigravity:
    case AgentKind::gemini:
        return {"gemini"};
    case AgentKind::codex:
    case AgentKind::gpt:
        return {"codex"};
    case AgentKind::hermes:
        return {"hermes"};
    case AgentKind::opencode:
        return {"opencode"};
    case AgentKind::claudeCode:
        return {"claude", "claude-desktop"};
    case AgentKind::claudeAI:
        return {"claude-desktop", "claude"};
    default:
        return {};
    }
}

// Starts from the "model" member, then lets the lines of the "config" text override it. The last
// line with a value that is not empty wins; without one the member's value stands.
std::string modelOf(const Json& settings) {
    std::string model = Text::trim(loose::string(settings, "model").value_or(""));
    const auto config = loose::string(settings, "config");
    if (!config) return model;
    for (const std::string& raw : Text::split(*config, '\n')) {
        const std::string line = Text::trim(raw);
        // Requiring a blank or "=" right after "model" keeps keys such as `model_provider` from
        // being taken for the model.
        if (!(Text::startsWith(line, "model ") || Text::startsWith(line, "model="))) continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        // kQuoteSet covers blanks and both kinds of quotes, so `model = "abc"` gives abc.
        std::string value = Text::trimChars(std::string_view(line).substr(equals + 1), kQuoteSet);
        if (!value.empty()) model = std::move(value);
    }
    return model;
}

// Collects names from "models" and then from "whitelist", dropping repeats, and puts the chosen
// model in front if neither named it. The fallback list is not mixed in; it only replaces an empty
// result.
std::vector<std::string> modelsOf(const Json& settings, const std::string& model,
                                  const std::vector<std::string>& fallbackModels) {
    std::vector<std::string> models;
    const Json* declared = loose::member(settings, "models");
    // "models" may be an array of objects with an "id" or an object whose keys are the names. An
    // array holding anything but objects adds nothing, but "whitelist" is still read.
    if (declared && declared->is_array() &&
        std::all_of(declared->begin(), declared->end(), [](const Json& m) { return m.is_object(); })) {
        for (const Json& item : *declared)
            appendOnce(models, Text::trim(loose::string(item, "id").value_or("")));
    } else if (declared && declared->is_object()) {
        for (const auto& item : declared->items())
            appendOnce(models, item.key());
    }
    if (const Json* whitelist = loose::array(settings, "whitelist"))
        for (const Json& item : *whitelist)
            if (item.is_string()) appendOnce(models, item.get<std::string>());
    models = withModelInFront(std::move(models), model);
    // Tested after the chosen model was added, so a row that names only "m" offers just "m" and
    // not the fallback models.
    if (models.empty()) models = fallbackModels;
    return models;
}

// The row's own members come before the nested "options" one, and the first that yields a string
// is returned unchanged. Empty when there is none.
std::string baseURLOf(const Json& settings) {
    if (auto url = loose::string(settings, "base_url")) return *url;
    if (auto url = loose::string(settings, "baseURL")) return *url;
    if (const Json* options = loose::object(settings, "options"))
        if (auto url = loose::string(*options, "baseURL")) return *url;
    return {};
}

} // namespace

ProviderCatalog readCCSwitchProviders(AgentKind kind, const std::filesystem::path& homeDirectory,
                                      const std::vector<std::string>& fallbackModels) {
    const std::vector<std::string> appTypes = appTypesOf(kind);
    if (appTypes.empty()) return {};
    const std::filesystem::path path = homeDirectory / ".cc-switch" / "cc-switch.db";
    std::error_code ec;
    // Without the database file the catalog is empty and SQLite is never asked to open anything.
    if (!std::filesystem::is_regular_file(path, ec)) return {};

    // One "?" for each app type, so two types give "IN (?, ?)". The values are bound below and
    // never become part of the SQL text.
    std::vector<std::string> placeholders(appTypes.size(), "?");
    const std::string sql =
        "SELECT id, name, is_current, settings_config FROM providers WHERE app_type IN (" +
        Text::join(placeholders, ", ") + ") ORDER BY is_current DESC, sort_index ASC, name ASC";
    ProviderCatalog catalog;
    NativeSessionReader::withReadOnlyDB(path.string(), false, [&](sqlite3* db) {
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        NativeSessionReader::Statement statement(db, sql);
        // A statement that can't be used, for example because the table has another shape, leaves
        // the catalog empty.
        if (!statement.ok()) return;
        // SQLite numbers bound parameters from 1, while the columns read below count from 0 in the
        // order of the SELECT.
        for (size_t i = 0; i < appTypes.size(); ++i)
            statement.bind(static_cast<int>(i + 1), appTypes[i]);
        while (statement.step()) {
            const std::string id = statement.text(0).value_or("");
            const std::string name = statement.text(1).value_or(id);
            const bool isCurrent = static_cast<long long>(statement.number(2)) != 0;
            const auto parsed = loose::parse(statement.text(3).value_or(""));
            static const Json kEmpty = Json::object();
            // A row whose settings are not a JSON object is still listed, with the fallback models
            // and no endpoint.
            const Json& settings = parsed && parsed->is_object() ? *parsed : kEmpty;

            const std::string model = modelOf(settings);
            // Id and name stand in for each other: a row with an empty id is keyed by its name,
            // and one with an empty name is shown by its key.
            const std::string key = id.empty() ? name : id;
            const std::string slug = "cc-switch:" + key;
            catalog.providers.push_back({slug, name.empty() ? key : name,
                                         modelsOf(settings, model, fallbackModels), baseURLOf(settings),
                                         "cc-switch"});
            // Two app types can each have a current row. The first one read becomes active, and
            // since its slug is never empty thanks to the prefix, later ones leave it alone.
            if (isCurrent && catalog.activeProvider.empty()) {
                catalog.activeProvider = slug;
                if (!model.empty()) catalog.activeModel = model;
            }
        }
    });
    return catalog;
}

} // namespace zerva
