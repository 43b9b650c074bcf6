/*
 * Builds agent profiles from their kind's defaults, works out the settings and run targets in
 * force, and converts profiles to and from JSON. The constructor is the single source of kind
 * defaults: decoding first reads the kind, constructs a profile from it, then lays the stored keys
 * over it. settingsSchema() feeds effectiveSettings(), and resolvedRemoteTargets() feeds
 * activeRemoteTarget(); each call computes afresh from the fields, so nothing needs refreshing
 * after a field changes.
 */
#include "core/models/AgentProfile.hpp"

#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <set>

namespace zerva {

AgentProfile::AgentProfile() : AgentProfile(std::string(), AgentKind::customAgent) {}

// The zerva:: prefix is needed because the members displayName and tagline hide the free functions
// of the same names. The workspace flag starts as the kind's own but is a separate field
// afterwards, and the methods below go by the field.
AgentProfile::AgentProfile(std::string id_, AgentKind kind_)
    : id(std::move(id_)), kind(kind_), displayName(zerva::displayName(kind_)), tagline(zerva::tagline(kind_)),
      mode(defaultMode(kind_)), supportsWorkspaces(isAgent(kind_)) {}

std::vector<AgentCapability> AgentProfile::capabilities() const {
    return AgentCapabilityCatalog::capabilities(kind, supportsWorkspaces);
}

std::vector<AgentSettingSpec> AgentProfile::settingsSchema() const {
    std::vector<AgentSettingSpec> catalog = AgentCapabilityCatalog::settingsSchema(kind);
    if (!supportsWorkspaces) return catalog;
    // A catalog that already has its own auto_approve entry is returned unchanged, so the key
    // never gets a second entry from here.
    for (const auto& spec : catalog)
        if (spec.key == "auto_approve") return catalog;
    AgentSettingSpec toggle;
    toggle.key = "auto_approve";
    toggle.label = "自动审批工具调用";
    toggle.description = "开启后自动放行命令与文件改动；关闭后高风险操作需审批确认";
    toggle.icon = "checkmark.shield";
    toggle.control = AgentSettingSpec::ControlKind::toggle;
    // The toggle's default follows this profile's current flag, so two profiles of one kind can
    // return different schemas.
    toggle.defaultValue = autoApprove ? "true" : "false";
    toggle.options = {{"true", "自动放行", std::nullopt}, {"false", "需审批", std::nullopt}};
    toggle.showInComposer = true;
    std::vector<AgentSettingSpec> out;
    out.reserve(catalog.size() + 1);
    out.push_back(std::move(toggle));
    for (auto& spec : catalog)
        out.push_back(std::move(spec));
    return out;
}

std::map<std::string, std::string> AgentProfile::effectiveSettings() const {
    std::map<std::string, std::string> result;
    // Gives an empty string both for a key that is not stored and for one holding only blanks, so
    // callers treat the two alike.
    auto storedTrimmed = [&](const std::string& key) -> std::string {
        auto it = runtimeSettings.find(key);
        return it == runtimeSettings.end() ? std::string() : Text::trim(it->second);
    };
    for (const auto& spec : settingsSchema()) {
        std::string value = storedTrimmed(spec.key);
        result[spec.key] = value.empty() ? spec.defaultValue : value;
    }
    // Stored keys outside the schema are added as they are, untrimmed; for schema keys the value
    // settled above stays, so a blank stored value cannot displace a default.
    for (const auto& [key, value] : runtimeSettings)
        result.emplace(key, value); // keeps existing keys
    if (supportsWorkspaces) {
        // Overwrites whatever was stored or defaulted under this key: the autoApprove field
        // decides, not runtimeSettings.
        result["auto_approve"] = autoApprove ? "true" : "false";
        // Only a non-blank stored permission mode is respected. Otherwise the mode comes from the
        // flag and replaces even a schema default: autoApprove true gives "bypassPermissions",
        // false gives "default".
        if (kind == AgentKind::claudeCode && storedTrimmed("permission_mode").empty())
            result["permission_mode"] = autoApprove ? "bypassPermissions" : "default";
    }
    return result;
}

std::vector<RemoteTargetProfile> AgentProfile::resolvedRemoteTargets() const {
    std::vector<RemoteTargetProfile> out;
    out.reserve(remoteTargets.size() + 1);
    const RemoteTargetProfile* storedLocal = nullptr;
    for (const auto& t : remoteTargets) {
        if (t.id == "local") {
            storedLocal = &t;
            break;
        }
    }
    out.push_back(storedLocal ? *storedLocal : RemoteTargetProfile::localTarget(defaultMachineName()));
    // Starting with "local" in the set keeps the stored local entry from being added again. Stored
    // ids b, local, a, b therefore come out as local, b, a.
    std::set<std::string> seen{"local"};
    for (const auto& t : remoteTargets)
        if (seen.insert(t.id).second) out.push_back(t);
    return out;
}

RemoteTargetProfile AgentProfile::activeRemoteTarget() const {
    auto targets = resolvedRemoteTargets();
    // An id that matches no target, such as one since removed, falls through to the front element,
    // which resolvedRemoteTargets() guarantees is the local target.
    for (auto& t : targets)
        if (t.id == activeRemoteTargetID) return std::move(t);
    return std::move(targets.front());
}

namespace {

Json stringMap(const std::map<std::string, std::string>& m) {
    // Starting from an explicit object makes an empty map encode as {} rather than null.
    Json j = Json::object();
    for (const auto& [k, v] : m)
        j[k] = v;
    return j;
}

std::optional<std::map<std::string, std::string>> optMap(const Json& j, std::string_view key) {
    auto entries = strict::optStringMap(j, key);
    if (!entries) return std::nullopt;
    return std::map<std::string, std::string>(entries->begin(), entries->end());
}

std::optional<Timestamp> optDate(const Json& j, std::string_view key) {
    auto seconds = strict::optDouble(j, key);
    if (!seconds) return std::nullopt;
    return Dates::fromReferenceSeconds(*seconds);
}

// Decodes an enumeration member with its own from_json, naming the key on failure.
template <typename E> std::optional<E> optEnum(const Json& j, std::string_view key) {
    const Json* v = strict::member(j, key);
    if (!v) return std::nullopt;
    try {
        return v->get<E>();
    } catch (const DecodeError& e) {
        // Adds the key to the message, since the enum's own error does not know it: key "mode":
        // unknown adapter mode "foo".
        throw DecodeError("key \"" + std::string(key) + "\": " + e.what());
    }
}

} // namespace

void to_json(Json& j, const AgentProfile& p) {
    j = Json::object();
    j["id"] = p.id;
    j["kind"] = p.kind;
    j["displayName"] = p.displayName;
    j["tagline"] = p.tagline;
    j["enabled"] = p.enabled;
    j["detected"] = p.detected;
    j["binaryPath"] = p.binaryPath;
    j["version"] = p.version;
    j["defaultModel"] = p.defaultModel;
    j["availableModels"] = p.availableModels;
    j["mode"] = p.mode;
    j["endpointURL"] = p.endpointURL;
    // The key is written out with the other fields, so this form must not be sent to a client as
    // it stands.
    j["apiKey"] = p.apiKey;
    j["customCommandTemplate"] = p.customCommandTemplate;
    j["autoApprove"] = p.autoApprove;
    j["supportsWorkspaces"] = p.supportsWorkspaces;
    j["statusNote"] = p.statusNote;
    if (p.lastError) j["lastError"] = *p.lastError;
    if (p.lastCheckedAt) j["lastCheckedAt"] = Dates::toReferenceSeconds(*p.lastCheckedAt);
    if (p.modelsRefreshedAt) j["modelsRefreshedAt"] = Dates::toReferenceSeconds(*p.modelsRefreshedAt);
    j["runtimeSettings"] = stringMap(p.runtimeSettings);
    Json targets = Json::array();
    for (const auto& t : p.remoteTargets)
        targets.push_back(t);
    j["remoteTargets"] = std::move(targets);
    j["activeRemoteTargetID"] = p.activeRemoteTargetID;
    if (p.manifestID) j["manifestID"] = *p.manifestID;
    if (p.customArgsTemplate) j["customArgsTemplate"] = *p.customArgsTemplate;
    if (p.customEnv) j["customEnv"] = stringMap(*p.customEnv);
}

void from_json(const Json& j, AgentProfile& p) {
    if (!j.is_object())
        throw DecodeError(std::string("agent profile: expected an object, found ") + j.type_name());
    // The kind must be decoded before the rest, because the constructor takes the display name,
    // tagline, mode and workspace flag from it. Those four are later replaced only when their keys
    // hold a value.
    AgentKind kind = optEnum<AgentKind>(j, "kind").value_or(AgentKind::customAgent);
    AgentProfile out(strict::optString(j, "id").value_or(std::string()), kind);
    // Tests for the member, not for empty text: an id stored as "" stays empty, and only an absent
    // one gets a new UUID.
    if (!strict::member(j, "id")) out.id = Uuid::make();
    if (auto v = strict::optString(j, "displayName")) out.displayName = *v;
    if (auto v = strict::optString(j, "tagline")) out.tagline = *v;
    out.enabled = strict::optBool(j, "enabled").value_or(false);
    out.detected = strict::optBool(j, "detected").value_or(false);
    out.binaryPath = strict::optString(j, "binaryPath").value_or("");
    out.version = strict::optString(j, "version").value_or("");
    out.defaultModel = strict::optString(j, "defaultModel").value_or("");
    out.availableModels = strict::optStringArray(j, "availableModels").value_or(std::vector<std::string>{});
    if (auto v = optEnum<AgentAdapterMode>(j, "mode")) out.mode = *v;
    out.endpointURL = strict::optString(j, "endpointURL").value_or("");
    out.apiKey = strict::optString(j, "apiKey").value_or("");
    out.customCommandTemplate = strict::optString(j, "customCommandTemplate").value_or("");
    out.autoApprove = strict::optBool(j, "autoApprove").value_or(true);
    if (auto v = strict::optBool(j, "supportsWorkspaces")) out.supportsWorkspaces = *v;
    out.statusNote = strict::optString(j, "statusNote").value_or("");
    out.lastError = strict::optString(j, "lastError");
    out.lastCheckedAt = optDate(j, "lastCheckedAt");
    out.modelsRefreshedAt = optDate(j, "modelsRefreshedAt");
    out.runtimeSettings = optMap(j, "runtimeSettings").value_or(std::map<std::string, std::string>{});
    if (const Json* targets = strict::optArray(j, "remoteTargets")) {
        for (size_t i = 0; i < targets->size(); ++i) {
            // The index goes into the error text, so a bad second entry is reported under key
            // "remoteTargets"[1].
            out.remoteTargets.push_back(
                strict::decodeAs((*targets)[i], "key \"remoteTargets\"[" + std::to_string(i) + "]",
                                 [](const Json& t) { return t.get<RemoteTargetProfile>(); }));
        }
    }
    out.activeRemoteTargetID = strict::optString(j, "activeRemoteTargetID").value_or("local");
    out.manifestID = strict::optString(j, "manifestID");
    out.customArgsTemplate = strict::optStringArray(j, "customArgsTemplate");
    out.customEnv = optMap(j, "customEnv");
    // Everything is decoded into `out` first, so a throw at any key leaves p untouched.
    p = std::move(out);
}

} // namespace zerva
