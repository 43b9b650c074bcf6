#pragma once
// The whole content of account_sync.json: users with salted password hashes, the digests of issued tokens,
// and the device records of each user. Plain values.
//
// File form: one object with exactly the keys "devicesByUser", "tokens" and "users" (all required), every
// date ISO-8601 in whole UTC seconds; written pretty-printed with sorted keys. Device records keep their
// wire form (camelCase keys).
#include "platform/Dates.hpp"
#include "platform/Json.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerva {

struct AccountSyncStoredUser {
    std::string id;    // lower-case UUID
    std::string email; // trimmed, lower-cased, unique
    std::string displayName;
    std::string saltHex;         // 32 hex digits
    std::string passwordHashHex; // 64 hex digits
    Timestamp createdAt;
};

struct AccountSyncStoredToken {
    std::string token; // hex SHA-256 of the issued token; the token itself is never stored
    std::string userID;
    bool isRefresh = false;
    Timestamp expiresAt;
};

struct AccountSyncDiskState {
    std::vector<AccountSyncStoredUser> users;   // in order of registration
    std::vector<AccountSyncStoredToken> tokens; // in order of issue
    // User id to that user's device records (wire form), in order of first heartbeat.
    std::map<std::string, std::vector<Json>> devicesByUser;
};

// Throws DecodeError when a key is missing, a value has another type or a date another form. Token values
// still in issued form ("pylon_at_…", "pylon_rt_…") are replaced by their digests.
AccountSyncDiskState decodeAccountSyncDiskState(const Json& file);
Json encodeAccountSyncDiskState(const AccountSyncDiskState& state);

// A device record in its wire form with only its own keys, or none when a required key is missing or has
// another type. "lastSeenAt" may carry a zone offset; the result holds it in UTC ("Z"). `strictDates`
// (the file's own form) accepts "Z" only.
std::optional<Json> normalizedDeviceRecord(const Json& record, bool strictDates);

// Lower-case hex of the SHA-256 of the token's bytes: the form a token is stored and looked up in.
std::string accountTokenDigest(std::string_view token);

} // namespace zerva
