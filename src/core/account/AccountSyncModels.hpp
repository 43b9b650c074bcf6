#pragma once
// The cloud account's records: the link stored in config.json under "accountSync", and the values the
// account service and the local account server exchange (profile, login session, security event, sign-in
// answer, device record with its agents).
// `AccountSyncConfig` keeps the configuration document's date form (seconds since 2001-01-01 00:00:00 UTC);
// every other record has only its wire form, whose dates are internet date-times in whole seconds (written
// in UTC with "Z"; a fraction does not parse). `accessToken` and `refreshToken` are secrets: they live only
// in config.json (owner-only) and never go into a log line.
// Plain values; no thread rule.
#include "platform/Dates.hpp"
#include "platform/Json.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zerva {

struct AccountSyncConfig {
    std::string serverURL;
    std::string userID;
    std::string email;
    std::string displayName;
    std::string avatarURL;
    std::vector<std::string> providers;
    bool hasPassword = false;
    bool emailVerified = false;
    std::optional<Timestamp> createdAt;
    std::string accessToken;
    std::string refreshToken;
    std::optional<Timestamp> lastSyncedAt;
    // Members of the stored object that this record does not know, written back unchanged so that a
    // newer writer's data survives. Not part of equality.
    Json unknownFields = Json::object();

    bool operator==(const AccountSyncConfig& other) const;

    // Server address, e-mail and access token each non-blank (white space and line breaks ignored).
    bool isSignedIn() const;
};

// Writes every text, list and flag (also when empty or false); the two dates only when present.
// Reading: every key optional (absent or null takes the default); a wrong JSON type throws DecodeError.
void to_json(Json& j, const AccountSyncConfig& account);
void from_json(const Json& j, AccountSyncConfig& account);

struct PylonAccountProfile {
    std::string id;
    std::string email;
    std::string displayName;
    std::string avatarURL; // https address or "data:image/jpeg;base64,..."; empty for none
    std::vector<std::string> providers;
    bool hasPassword = false;
    bool emailVerified = false;
    int64_t sessionCount = 0;
    Timestamp createdAt{};

    bool operator==(const PylonAccountProfile&) const = default;

    // The user object: snake_case keys, "created_at" as an internet date-time.
    Json jsonDict() const;
};

// Reads a user object leniently: "id" and "email" must be strings, every other key falls back when it is
// missing or of another type ("display_name" to the e-mail, "has_password" to whether the providers hold
// "email", "session_count" to 1, "created_at" to `now`). None when a required key fails or `user` is no
// object.
std::optional<PylonAccountProfile> parseUserDict(const Json& user, Timestamp now);

struct PylonAccountSession {
    std::string id;
    bool isCurrent = false;
    std::string deviceLabel;
    std::string clientIP;
    std::string userAgent;
    Timestamp createdAt{};
    Timestamp lastUsedAt{};
    Timestamp expiresAt{};

    bool operator==(const PylonAccountSession&) const = default;
    Json jsonDict() const;
};
// Every key required; a wrong type or a date that does not parse throws DecodeError.
void from_json(const Json& j, PylonAccountSession& session);

struct PylonSecurityEvent {
    std::string id;
    Timestamp ts{};
    std::string action; // dotted, "auth.login"
    std::string target;
    std::string ip;
    std::string status;

    bool operator==(const PylonSecurityEvent&) const = default;
    Json jsonDict() const;

    // Chinese title and symbol name of the action, by exact comparison; an unknown action shows as it is.
    std::string displayTitle() const;
    std::string iconName() const;
};
void from_json(const Json& j, PylonSecurityEvent& event);

struct PylonAccountAuthResult {
    PylonAccountProfile user;
    std::string accessToken;
    std::string refreshToken;
    Timestamp expiresAt{};

    bool operator==(const PylonAccountAuthResult&) const = default;
    // The sign-in answer as the local account server sends it.
    Json jsonDict() const;
};

// Access tokens that name no expiry are taken to live this long.
inline constexpr std::chrono::seconds kDefaultAccessTokenLifetime{2592000};

// Reads a sign-in answer: an object with string "access_token" and "refresh_token" (empty ones count) and
// a "user" that yields a profile; none otherwise. A missing or unreadable "expires_at" is `now` plus 30 days.
std::optional<PylonAccountAuthResult> parseAuthResult(const Json& answer, Timestamp now);

struct SyncedAgentDescriptor {
    std::string id;
    std::string kind; // AgentKind raw value
    std::string displayName;
    std::string defaultModel;
    std::string remoteTargetID;   // empty for the agent on the gateway itself
    std::string remoteTargetName; // empty for the agent on the gateway itself

    bool operator==(const SyncedAgentDescriptor&) const = default;
};
// Own camelCase keys, all strings, all required.
void to_json(Json& j, const SyncedAgentDescriptor& agent);
void from_json(const Json& j, SyncedAgentDescriptor& agent);

struct SyncedDeviceRecord {
    std::string deviceID; // the gateway id in lower case when the gateway sends it
    std::string pylonID;
    std::string deviceName;
    std::string platform;
    std::vector<std::string> candidateHosts; // most preferred first
    std::string pairingToken;                // a secret, like the account's tokens
    std::optional<std::string> e2eePublicKey;
    std::vector<SyncedAgentDescriptor> agents;
    bool online = false;
    Timestamp lastSeenAt{};

    const std::string& id() const { return deviceID; }
    bool operator==(const SyncedDeviceRecord&) const = default;
};
// Own camelCase keys with an internet date-time; every key required but "e2eePublicKey" (missing or null:
// absent, and an absent key is not written). The same form serves the wire and account_sync.json.
void to_json(Json& j, const SyncedDeviceRecord& device);
void from_json(const Json& j, SyncedDeviceRecord& device);

// The wire date form: "2026-01-02T03:04:05Z". Reading takes "Z" or a numeric offset, never a fraction;
// `readWireDate` throws DecodeError naming `key` when the member is missing, not a string or unparsable.
std::string wireDate(Timestamp t);
Timestamp readWireDate(const Json& obj, std::string_view key);
// A member that is a JSON integer within 64 bits; none for anything else (a numeric text, a fraction).
std::optional<int64_t> wireInteger(const Json& obj, std::string_view key);

// The operating system's name where the gateway names it to the account service.
inline constexpr std::string_view kDevicePlatformName = "Linux";

} // namespace zerva
