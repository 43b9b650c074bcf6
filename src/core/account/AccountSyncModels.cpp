#include "core/account/AccountSyncModels.hpp"

namespace zerva {

namespace {

constexpr const char* kKeys[] = {"serverURL", "userID",      "email",        "displayName",
                                 "avatarURL", "providers",   "hasPassword",  "emailVerified",
                                 "createdAt", "accessToken", "refreshToken", "lastSyncedAt"};

std::optional<Timestamp> optDate(const Json& j, std::string_view key) {
    auto seconds = strict::optDouble(j, key);
    if (!seconds) return std::nullopt;
    return Dates::fromReferenceSeconds(*seconds);
}

} // namespace

bool AccountSyncConfig::operator==(const AccountSyncConfig& o) const {
    return serverURL == o.serverURL && userID == o.userID && email == o.email &&
           displayName == o.displayName && avatarURL == o.avatarURL && providers == o.providers &&
           hasPassword == o.hasPassword && emailVerified == o.emailVerified && createdAt == o.createdAt &&
           accessToken == o.accessToken && refreshToken == o.refreshToken && lastSyncedAt == o.lastSyncedAt;
}

void to_json(Json& j, const AccountSyncConfig& a) {
    j = a.unknownFields.is_object() ? a.unknownFields : Json::object();
    j["serverURL"] = a.serverURL;
    j["userID"] = a.userID;
    j["email"] = a.email;
    j["displayName"] = a.displayName;
    j["avatarURL"] = a.avatarURL;
    j["providers"] = a.providers;
    j["hasPassword"] = a.hasPassword;
    j["emailVerified"] = a.emailVerified;
    if (a.createdAt) j["createdAt"] = Dates::toReferenceSeconds(*a.createdAt);
    j["accessToken"] = a.accessToken;
    j["refreshToken"] = a.refreshToken;
    if (a.lastSyncedAt) j["lastSyncedAt"] = Dates::toReferenceSeconds(*a.lastSyncedAt);
}

void from_json(const Json& j, AccountSyncConfig& out) {
    AccountSyncConfig a;
    a.serverURL = strict::optString(j, "serverURL").value_or("");
    a.userID = strict::optString(j, "userID").value_or("");
    a.email = strict::optString(j, "email").value_or("");
    a.displayName = strict::optString(j, "displayName").value_or("");
    a.avatarURL = strict::optString(j, "avatarURL").value_or("");
    a.providers = strict::optStringArray(j, "providers").value_or(std::vector<std::string>{});
    a.hasPassword = strict::optBool(j, "hasPassword").value_or(false);
    a.emailVerified = strict::optBool(j, "emailVerified").value_or(false);
    a.createdAt = optDate(j, "createdAt");
    a.accessToken = strict::optString(j, "accessToken").value_or("");
    a.refreshToken = strict::optString(j, "refreshToken").value_or("");
    a.lastSyncedAt = optDate(j, "lastSyncedAt");
    a.unknownFields = j;
    for (const char* key : kKeys)
        a.unknownFields.erase(key);
    out = std::move(a);
}

} // namespace zerva
