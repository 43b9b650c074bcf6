/*
 * Converts the account store between its JSON document and AccountSyncDiskState, and brings single
 * device records into one canonical JSON shape. Decoding is all or nothing: a missing or mistyped
 * member throws DecodeError and the partly built state is lost. Device records stay Json inside
 * the state; they are normalized on reading but written out as they stand, so a malformed one put
 * into the state makes the next decode refuse the whole file.
 */
#include "core/account/AccountSyncDiskState.hpp"

#include "platform/Crypto.hpp"
#include "platform/Text.hpp"


namespace zerva {

namespace {

// Turns the parser's empty result into a DecodeError naming the key, so a bad date stops the
// decode instead of leaving a default time.
Timestamp reqDate(const Json& object, std::string_view key) {
    std::string text = strict::reqString(object, key);
    std::optional<Timestamp> date = Dates::parseIso8601(text);
    if (!date) throw DecodeError(std::string(key) + ": not an ISO-8601 date in whole UTC seconds");
    return *date;
}

// Checks presence only; the caller still has to test the type.
const Json& reqMember(const Json& object, std::string_view key) {
    const Json* value = strict::member(object, key);
    if (!value) throw DecodeError(std::string(key) + ": missing");
    return *value;
}

// Gives -1 for anything but two ASCII digits: "07" is 7, "+7" is -1. Callers must test for a
// negative result before calculating with it.
int twoDigits(std::string_view text) {
    if (text.size() != 2 || text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') return -1;
    return (text[0] - '0') * 10 + (text[1] - '0');
}

// Whole-second ISO-8601 with "Z" or a "+HH:MM" / "-HH:MM" offset, as account services write it.
std::optional<Timestamp> parseWireDate(std::string_view text) {
    // 19 characters of date and time, a sign, then HH:MM make 25. The size test comes first
    // because it keeps the fixed indexes in range.
    if (text.size() == 25 && (text[19] == '+' || text[19] == '-') && text[22] == ':') {
        std::optional<Timestamp> local = Dates::parseIso8601(std::string(text.substr(0, 19)) + "Z");
        const int hours = twoDigits(text.substr(20, 2)), minutes = twoDigits(text.substr(23, 2));
        if (!local || hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return std::nullopt;
        const auto offset = std::chrono::minutes(hours * 60 + minutes);
        // The local time was parsed as if it were UTC, so the offset is taken back out:
        // 10:00:00+02:00 becomes 10:00Z minus 120 minutes, 08:00Z.
        return text[19] == '+' ? *local - offset : *local + offset;
    }
    return Dates::parseIso8601(text);
}

// A hex digest cannot begin with "p", so a value already hashed is not hashed again on the next
// load.
bool isIssuedForm(std::string_view token) {
    return Text::startsWith(token, "pylon_at_") || Text::startsWith(token, "pylon_rt_");
}

} // namespace

std::string accountTokenDigest(std::string_view token) {
    return Crypto::toHex(Crypto::sha256(token));
}

// Builds a new object from the known members, so unknown ones are dropped. Any missing or mistyped
// required member rejects the whole record with nullopt; nothing is repaired.
std::optional<Json> normalizedDeviceRecord(const Json& record, bool strictDates) {
    if (!record.is_object()) return std::nullopt;
    Json out = Json::object();
    for (const char* key : {"deviceID", "pylonID", "deviceName", "platform", "pairingToken"}) {
        auto it = record.find(key);
        if (it == record.end() || !it->is_string()) return std::nullopt;
        out[key] = *it;
    }
    auto hosts = record.find("candidateHosts");
    if (hosts == record.end() || !hosts->is_array()) return std::nullopt;
    for (const Json& host : *hosts)
        if (!host.is_string()) return std::nullopt;
    out["candidateHosts"] = *hosts;
    // The one optional member: absent and null both leave it out of the result, while any other
    // non-string rejects the record.
    auto key = record.find("e2eePublicKey");
    if (key != record.end() && !key->is_null()) {
        if (!key->is_string()) return std::nullopt;
        out["e2eePublicKey"] = *key;
    }
    auto agents = record.find("agents");
    if (agents == record.end() || !agents->is_array()) return std::nullopt;
    Json agentList = Json::array();
    // Agents are rebuilt field by field like the record itself. An empty list passes, but one bad
    // agent rejects the whole record.
    for (const Json& agent : *agents) {
        if (!agent.is_object()) return std::nullopt;
        Json entry = Json::object();
        for (const char* field : {"id", "kind", "displayName", "defaultModel", "remoteTargetID", "remoteTargetName"}) {
            auto it = agent.find(field);
            if (it == agent.end() || !it->is_string()) return std::nullopt;
            entry[field] = *it;
        }
        agentList.push_back(std::move(entry));
    }
    out["agents"] = std::move(agentList);
    auto online = record.find("online");
    if (online == record.end() || !online->is_boolean()) return std::nullopt;
    out["online"] = *online;
    auto seen = record.find("lastSeenAt");
    if (seen == record.end() || !seen->is_string()) return std::nullopt;
    const std::string seenText = seen->get<std::string>();
    std::optional<Timestamp> seenAt = strictDates ? Dates::parseIso8601(seenText) : parseWireDate(seenText);
    if (!seenAt) return std::nullopt;
    // Rewritten in UTC, because a date accepted with an offset would fail the strict parse when
    // the stored file is decoded.
    out["lastSeenAt"] = Dates::toIso8601(*seenAt);
    return out;
}

AccountSyncDiskState decodeAccountSyncDiskState(const Json& file) {
    if (!file.is_object()) throw DecodeError("account_sync.json: not an object");
    AccountSyncDiskState state;
    const Json& users = reqMember(file, "users");
    const Json& tokens = reqMember(file, "tokens");
    const Json& devices = reqMember(file, "devicesByUser");
    if (!users.is_array() || !tokens.is_array() || !devices.is_object())
        throw DecodeError("account_sync.json: a member of another type");
    // The values are matched to the struct by position, and most are strings, so a swapped pair
    // would still compile.
    for (const Json& user : users)
        state.users.push_back({strict::reqString(user, "id"), strict::reqString(user, "email"),
                               strict::reqString(user, "displayName"), strict::reqString(user, "saltHex"),
                               strict::reqString(user, "passwordHashHex"), reqDate(user, "createdAt")});
    for (const Json& token : tokens) {
        std::string value = strict::reqString(token, "token");
        // Replaces a token stored in issued form by its digest in memory; the file changes only
        // when this state is next encoded. Other values are kept unchanged.
        if (isIssuedForm(value)) value = accountTokenDigest(value);
        state.tokens.push_back({std::move(value), strict::reqString(token, "userID"),
                                strict::reqBool(token, "isRefresh"), reqDate(token, "expiresAt")});
    }
    for (const auto& [userID, list] : devices.items()) {
        if (!list.is_array()) throw DecodeError("devicesByUser." + userID + ": not an array");
        // Creates the user's entry before the loop, so a user with an empty list is kept.
        std::vector<Json>& records = state.devicesByUser[userID];
        for (const Json& record : list) {
            std::optional<Json> normalized = normalizedDeviceRecord(record, true);
            if (!normalized) throw DecodeError("devicesByUser." + userID + ": a malformed device record");
            records.push_back(std::move(*normalized));
        }
    }
    return state;
}

Json encodeAccountSyncDiskState(const AccountSyncDiskState& state) {
    // Starting from an explicit array or object makes an empty state encode as [] and {}, not
    // null, which decoding would refuse.
    Json users = Json::array();
    for (const AccountSyncStoredUser& user : state.users)
        users.push_back({{"id", user.id},
                         {"email", user.email},
                         {"displayName", user.displayName},
                         {"saltHex", user.saltHex},
                         {"passwordHashHex", user.passwordHashHex},
                         {"createdAt", Dates::toIso8601(user.createdAt)}});
    Json tokens = Json::array();
    for (const AccountSyncStoredToken& token : state.tokens)
        tokens.push_back({{"token", token.token},
                          {"userID", token.userID},
                          {"isRefresh", token.isRefresh},
                          {"expiresAt", Dates::toIso8601(token.expiresAt)}});
    Json devices = Json::object();
    for (const auto& [userID, records] : state.devicesByUser)
        devices[userID] = records;
    return {{"users", std::move(users)}, {"tokens", std::move(tokens)}, {"devicesByUser", std::move(devices)}};
}

} // namespace zerva
