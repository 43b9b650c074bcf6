#pragma once
// One configured agent: which product it is, how it is driven, where its program lives, its models,
// settings and run targets. A plain value record, copied and compared as a whole; derived members are
// pure functions of the fields (apart from the once-per-process default machine name).
// The API key is a secret: nothing here logs it, and client views must leave it out.
#include "core/models/AgentCapabilityCatalog.hpp"
#include "core/models/AgentKind.hpp"
#include "core/models/RemoteTargetProfile.hpp"
#include "platform/Dates.hpp"
#include "platform/Json.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zerva {

struct AgentProfile {
    std::string id;
    AgentKind kind = AgentKind::customAgent;
    std::string displayName;
    std::string tagline;
    bool enabled = false;
    bool detected = false;
    std::string binaryPath;
    std::string version;
    std::string defaultModel;
    std::vector<std::string> availableModels;
    AgentAdapterMode mode = AgentAdapterMode::customCommand;
    std::string endpointURL;
    std::string apiKey;
    std::string customCommandTemplate;
    bool autoApprove = true;
    bool supportsWorkspaces = true;
    std::string statusNote;
    std::optional<std::string> lastError;
    std::optional<Timestamp> lastCheckedAt;
    std::optional<Timestamp> modelsRefreshedAt;
    std::map<std::string, std::string> runtimeSettings;
    std::vector<RemoteTargetProfile> remoteTargets;
    std::string activeRemoteTargetID = "local";
    std::optional<std::string> manifestID;
    std::optional<std::vector<std::string>> customArgsTemplate;
    std::optional<std::map<std::string, std::string>> customEnv;

    // A customAgent profile with the kind's defaults and an empty id.
    AgentProfile();
    // A profile of `kind` whose display name, tagline, mode and workspace flag are the kind's own.
    AgentProfile(std::string id, AgentKind kind);

    // The 24 built-in profiles every installation starts from, in their fixed order; built anew per call.
    static std::vector<AgentProfile> defaultProfiles();

    std::vector<AgentCapability> capabilities() const;
    // The kind's catalog schema, with the auto-approval toggle in front for workspace profiles.
    std::vector<AgentSettingSpec> settingsSchema() const;
    // The value in force for every setting: stored values (trimmed) over schema defaults, plus stored
    // keys outside the schema, with the auto-approval flag and Claude Code's permission mode applied.
    std::map<std::string, std::string> effectiveSettings() const;

    std::string_view interactionMode() const { return interactionModeFor(supportsWorkspaces); }
    std::string_view interactionModeLabel() const { return interactionModeLabelFor(supportsWorkspaces); }
    std::string_view shortModeBadge() const { return shortModeBadgeFor(supportsWorkspaces); }

    // The local target first (the stored "local" entry, else the built-in one), then the other stored
    // targets in order, each id once (first occurrence wins). Never empty.
    std::vector<RemoteTargetProfile> resolvedRemoteTargets() const;
    // The resolved target whose id is activeRemoteTargetID, else the local target.
    RemoteTargetProfile activeRemoteTarget() const;

    bool operator==(const AgentProfile&) const = default;
};

// Disk form (camelCase, dates as seconds since 2001-01-01). Every key is optional on decoding and a
// missing or null key takes its default (a missing id becomes a fresh upper-case UUID); a present value of
// the wrong type, an unknown kind or mode, or a bad remote target throws DecodeError. Unknown keys are
// ignored. Encoding leaves out the optional fields that have no value.
void to_json(Json& j, const AgentProfile& profile);
void from_json(const Json& j, AgentProfile& profile);

} // namespace zerva
