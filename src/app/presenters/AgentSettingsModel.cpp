/*
 * Builds one row per setting the agent declares and writes edits back into the profile. The shown
 * profile decides which rows exist, while the live one supplies their values. A change goes
 * through edit(), which hands setValue the profile to alter.
 */
#include "app/presenters/AgentSettingsModel.hpp"

#include <algorithm>

namespace zerva {

std::vector<AgentSettingSpec> AgentSettingsModel::shownSpecs(const AgentProfile& agent) {
    const bool native = agent.kind == AgentKind::pylonNative || agent.mode == AgentAdapterMode::nativeRuntime;
    std::vector<AgentSettingSpec> specs = agent.settingsSchema();
    // Erasing in place keeps the declared order. The provider preset is dropped when either the
    // kind or the adapter mode is native, so a change of mode can change the rows.
    std::erase_if(specs, [&](const AgentSettingSpec& spec) {
        return spec.key == "auto_approve" || (native && spec.key == "provider_preset");
    });
    return specs;
}

bool AgentSettingsModel::hasRows() const {
    return shown() && !shownSpecs(*shown()).empty();
}

QVariantList AgentSettingsModel::rows() const {
    QVariantList rows;
    if (!shown()) return rows;
    const std::optional<AgentProfile> current = live();
    // Without a live profile the map is empty and each row falls back to its declared default.
    const std::map<std::string, std::string> effective =
        current ? current->effectiveSettings() : std::map<std::string, std::string>{};
    for (const AgentSettingSpec& spec : shownSpecs(*shown())) {
        const auto found = effective.find(spec.key);
        const std::string value = found != effective.end() ? found->second : spec.defaultValue;
        QVariantList options;
        for (const AgentSettingOption& option : spec.options)
            options.append(QVariantMap{{"value", QString::fromStdString(option.value)},
                                       {"label", QString::fromStdString(option.label)}});
        rows.append(QVariantMap{
            {"key", QString::fromStdString(spec.key)},
            {"label", QString::fromStdString(spec.label)},
            {"description", QString::fromStdString(spec.description.value_or(""))},
            {"control", qText(rawValue(spec.control))},
            {"options", options},
            {"value", QString::fromStdString(value)},
            {"checked", value == "true"},
        });
    }
    return rows;
}

void AgentSettingsModel::setValue(const QString& key, const QString& value) {
    const std::string k = key.toStdString();
    const std::string v = value.toStdString();
    edit([&](AgentProfile& profile) {
        profile.runtimeSettings[k] = v;
        // "bypassPermissions" sets autoApprove and the "auto_approve" text to true; another mode,
        // such as "default", sets both to false. They must change together, since shownSpecs hides
        // "auto_approve" and no row here could bring it back in step.
        if (k == "permission_mode" && profile.kind == AgentKind::claudeCode) {
            profile.autoApprove = v == "bypassPermissions";
            profile.runtimeSettings["auto_approve"] = profile.autoApprove ? "true" : "false";
        }
    });
}

} // namespace zerva
