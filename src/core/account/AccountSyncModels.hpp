#pragma once
// The link to the user's cloud account, stored in config.json under "accountSync". The record with every
// field at its default is the signed-out state. `accessToken` and `refreshToken` are secrets: they live
// only in config.json (owner-only) and never go into a log line.
// Plain value; dates use the configuration document's form (seconds since 2001-01-01 00:00:00 UTC).
#include "platform/Dates.hpp"
#include "platform/Json.hpp"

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
};

// Writes every text, list and flag (also when empty or false); the two dates only when present.
// Reading: every key optional (absent or null takes the default); a wrong JSON type throws DecodeError.
void to_json(Json& j, const AccountSyncConfig& account);
void from_json(const Json& j, AccountSyncConfig& account);

} // namespace zerva
