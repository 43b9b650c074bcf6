/*
 * Converts the account records to and from JSON, with two degrees of strictness. The stored link,
 * sessions, events, agents and device records are read through the strict helpers, which throw on
 * a bad member; user objects and sign-in answers go through the typed helpers, where a bad member
 * yields a fallback or no result. The from_json functions fill a local value and move it into the
 * output as their last step, so a throw leaves the caller's object as it was. Larger records build
 * on smaller ones: parseAuthResult on parseUserDict, a device record on its agents' conversions.
 * Security events also get their title and icon here, from a fixed table.
 */
#include "core/account/AccountSyncModels.hpp"

#include "platform/Text.hpp"

#include <algorithm>

namespace zerva {

namespace {

// The members AccountSyncConfig knows; from_json removes them from unknownFields. A new field must
// be added here as well as to both conversions. Were "createdAt" left out, for instance, its old
// value would stay among the unknown fields and be written again after the date had been cleared,
// because to_json skips an absent date.
constexpr const char* kKeys[] = {"serverURL", "userID",      "email",        "displayName",
                                 "avatarURL", "providers",   "hasPassword",  "emailVerified",
                                 "createdAt", "accessToken", "refreshToken", "lastSyncedAt"};

// Reads the configuration's date form, not the wire form: 86400 is 2001-01-02 00:00:00 UTC. An
// absent value stays absent and does not become the reference date.
std::optional<Timestamp> optDate(const Json& j, std::string_view key) {
    auto seconds = strict::optDouble(j, key);
    if (!seconds) return std::nullopt;
    return Dates::fromReferenceSeconds(*seconds);
}

} // namespace

// Spelled out because a defaulted comparison would include unknownFields. A new field takes part
// in equality only once it is added here.
bool AccountSyncConfig::operator==(const AccountSyncConfig& o) const {
    return serverURL == o.serverURL && userID == o.userID && email == o.email &&
           displayName == o.displayName && avatarURL == o.avatarURL && providers == o.providers &&
           hasPassword == o.hasPassword && emailVerified == o.emailVerified && createdAt == o.createdAt &&
           accessToken == o.accessToken && refreshToken == o.refreshToken && lastSyncedAt == o.lastSyncedAt;
}

void to_json(Json& j, const AccountSyncConfig& a) {
    // The unknown members go in first, so that a known key always wins if both hold it. The check
    // keeps the assignments below working on an object even if unknownFields was set to some other
    // JSON type.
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
    // Copies the whole object and then strips the known keys, so what remains is exactly what
    // to_json has to put back. Erasing a key that is not there does nothing.
    a.unknownFields = j;
    for (const char* key : kKeys)
        a.unknownFields.erase(key);
    out = std::move(a);
}

// User id and refresh token do not count: a record without them is still signed in. The record
// left by a sign-out has only its server address and so fails the test.
bool AccountSyncConfig::isSignedIn() const {
    return !Text::isBlank(serverURL) && !Text::isBlank(email) && !Text::isBlank(accessToken);
}

std::string wireDate(Timestamp t) {
    return Dates::toIso8601(t);
}

Timestamp readWireDate(const Json& obj, std::string_view key) {
    const std::string text = strict::reqString(obj, key);
    auto date = Dates::parseInternetDateTime(text);
    // The message quotes the offending text, so this reader suits date members only and must not
    // be used on one that holds a secret.
    if (!date) throw DecodeError("key \"" + std::string(key) + "\": not an internet date-time: " + text);
    return *date;
}

std::optional<int64_t> wireInteger(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
    // A JSON integer may be held unsigned and exceed the signed range. 9223372036854775807 passes,
    // while 9223372036854775808 would turn negative in the conversion below and is refused
    // instead.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        return std::nullopt;
    return it->get<int64_t>();
}

namespace {

// The lenient readers take a member only when it has exactly the expected JSON type.
const Json* typed(const Json& obj, std::string_view key, Json::value_t type) {
    auto it = obj.find(key);
    if (it == obj.end()) return nullptr;
    // The pointer leads into obj, so it is valid only as long as that object lives and is not
    // modified.
    return it->type() == type ? &*it : nullptr;
}

std::optional<std::string> typedString(const Json& obj, std::string_view key) {
    if (const Json* v = typed(obj, key, Json::value_t::string)) return v->get<std::string>();
    return std::nullopt;
}

// A missing member, one of another type and a text that does not parse all give the same empty
// result, which leaves the choice of a fallback to the caller.
std::optional<Timestamp> lenientWireDate(const Json& obj, std::string_view key) {
    auto text = typedString(obj, key);
    if (!text) return std::nullopt;
    return Dates::parseInternetDateTime(*text);
}

} // namespace

Json PylonAccountProfile::jsonDict() const {
    return Json{{"id", id},
                {"email", email},
                {"display_name", displayName},
                {"avatar_url", avatarURL},
                {"providers", providers},
                {"has_password", hasPassword},
                {"email_verified", emailVerified},
                {"session_count", sessionCount},
                {"created_at", wireDate(createdAt)}};
}

// Never throws for a member of the wrong type, since each value is checked before it is converted.
// The order matters in two places: the e-mail must be set before the display name falls back to
// it, and the providers before the password flag is derived from them.
std::optional<PylonAccountProfile> parseUserDict(const Json& user, Timestamp now) {
    if (!user.is_object()) return std::nullopt;
    auto id = typedString(user, "id");
    auto email = typedString(user, "email");
    if (!id || !email) return std::nullopt;
    PylonAccountProfile p;
    p.id = *id;
    p.email = *email;
    // The fallback applies to a missing or mistyped name only; an empty string is taken as it is.
    p.displayName = typedString(user, "display_name").value_or(p.email);
    p.avatarURL = typedString(user, "avatar_url").value_or("");
    // The list is taken whole or not at all, because converting a non-string element would throw.
    // A list of "email" and 3 therefore leaves providers empty, and without a "has_password"
    // member the account then counts as having no password.
    if (const Json* list = typed(user, "providers", Json::value_t::array);
        list && std::all_of(list->begin(), list->end(), [](const Json& v) { return v.is_string(); }))
        p.providers = list->get<std::vector<std::string>>();
    // An explicit flag wins over the providers: false together with a provider "email" stays
    // false. Only without a flag does "email" in the list mean true.
    if (const Json* v = typed(user, "has_password", Json::value_t::boolean))
        p.hasPassword = v->get<bool>();
    else
        p.hasPassword = std::find(p.providers.begin(), p.providers.end(), "email") != p.providers.end();
    if (const Json* v = typed(user, "email_verified", Json::value_t::boolean))
        p.emailVerified = v->get<bool>();
    // A numeric text such as "3" is not an integer here and gives 1, just as a missing member
    // does.
    p.sessionCount = wireInteger(user, "session_count").value_or(1);
    p.createdAt = lenientWireDate(user, "created_at").value_or(now);
    return p;
}

Json PylonAccountSession::jsonDict() const {
    return Json{{"id", id},
                {"is_current", isCurrent},
                {"device_label", deviceLabel},
                {"client_ip", clientIP},
                {"user_agent", userAgent},
                {"created_at", wireDate(createdAt)},
                {"last_used_at", wireDate(lastUsedAt)},
                {"expires_at", wireDate(expiresAt)}};
}

// Strict, in contrast to parseUserDict: one bad member rejects the whole session. Empty strings
// are accepted, as only presence and type are checked.
void from_json(const Json& j, PylonAccountSession& out) {
    PylonAccountSession s;
    s.id = strict::reqString(j, "id");
    s.isCurrent = strict::reqBool(j, "is_current");
    s.deviceLabel = strict::reqString(j, "device_label");
    s.clientIP = strict::reqString(j, "client_ip");
    s.userAgent = strict::reqString(j, "user_agent");
    s.createdAt = readWireDate(j, "created_at");
    s.lastUsedAt = readWireDate(j, "last_used_at");
    s.expiresAt = readWireDate(j, "expires_at");
    out = std::move(s);
}

Json PylonSecurityEvent::jsonDict() const {
    return Json{{"id", id},         {"ts", wireDate(ts)}, {"action", action},
                {"target", target}, {"ip", ip},           {"status", status}};
}

// The action is not checked against the table of known ones, so events of a kind added later by
// the service still load.
void from_json(const Json& j, PylonSecurityEvent& out) {
    PylonSecurityEvent e;
    e.id = strict::reqString(j, "id");
    e.ts = readWireDate(j, "ts");
    e.action = strict::reqString(j, "action");
    e.target = strict::reqString(j, "target");
    e.ip = strict::reqString(j, "ip");
    e.status = strict::reqString(j, "status");
    out = std::move(e);
}

namespace {

// The views point at string literals, which live as long as the program; displayTitle and iconName
// hand out copies as strings.
struct EventLook {
    std::string_view action, title, icon;
};

constexpr std::string_view kFallbackEventIcon = "shield.lefthalf.filled";

// An action missing from this table still displays, with its raw name as title and the fallback
// icon, so an entry here only improves the look. The texts are shown to the user.
constexpr EventLook kEventLooks[] = {
    {"auth.register", "注册账号", "person.badge.key"},
    {"auth.login", "邮箱密码登录", "person.badge.key"},
    {"auth.login_apple", "通过 Apple 登录", "person.badge.key"},
    {"auth.login_google", "通过 Google 登录", "person.badge.key"},
    {"auth.login_failed", "登录验证失败", "exclamationmark.shield"},
    {"auth.update_profile", "更新个人资料", "person.crop.circle"},
    {"auth.change_email", "更换绑定邮箱", "envelope.badge"},
    {"auth.change_password", "修改登录密码", "key.horizontal"},
    {"auth.password_reset", "重置登录密码", "key.horizontal"},
    {"auth.unlink_provider", "解绑登录方式", "link.badge.minus"},
    {"auth.revoke_session", "下线指定会话", "ipad.and.iphone.slash"},
    {"auth.revoke_other_sessions", "下线其他全部设备", "ipad.and.iphone.slash"},
    {"auth.export_data", "导出个人账号数据", "square.and.arrow.up"},
    {"auth.otp_sent", "发送邮箱验证码", kFallbackEventIcon},
};

// Whole names are compared, so the order of the rows does not matter: "auth.login" does not catch
// "auth.login_apple". A null result tells the caller to use its own fallback.
const EventLook* lookOf(std::string_view action) {
    for (const EventLook& look : kEventLooks)
        if (look.action == action) return &look;
    return nullptr;
}

} // namespace

std::string PylonSecurityEvent::displayTitle() const {
    const EventLook* look = lookOf(action);
    return look ? std::string(look->title) : action;
}

std::string PylonSecurityEvent::iconName() const {
    const EventLook* look = lookOf(action);
    return std::string(look ? look->icon : kFallbackEventIcon);
}

Json PylonAccountAuthResult::jsonDict() const {
    return Json{{"user", user.jsonDict()},
                {"access_token", accessToken},
                {"refresh_token", refreshToken},
                {"expires_at", wireDate(expiresAt)}};
}

// Both tokens and a usable profile are needed, because a sign-in stores all of them together; a
// partial answer gives no result at all. Only the expiry may be missing.
std::optional<PylonAccountAuthResult> parseAuthResult(const Json& answer, Timestamp now) {
    if (!answer.is_object()) return std::nullopt;
    auto access = typedString(answer, "access_token");
    auto refresh = typedString(answer, "refresh_token");
    const Json* user = typed(answer, "user", Json::value_t::object);
    if (!access || !refresh || !user) return std::nullopt;
    auto profile = parseUserDict(*user, now);
    if (!profile) return std::nullopt;
    PylonAccountAuthResult r;
    r.user = std::move(*profile);
    r.accessToken = std::move(*access);
    r.refreshToken = std::move(*refresh);
    // With `now` at 2026-01-02T03:04:05Z and no readable expiry, the result is
    // 2026-02-01T03:04:05Z, 2592000 seconds later. The cast gives the sum Timestamp's own type,
    // which value_or needs, whatever resolution that type has.
    r.expiresAt =
        lenientWireDate(answer, "expires_at")
            .value_or(now + std::chrono::duration_cast<Timestamp::duration>(kDefaultAccessTokenLifetime));
    return r;
}

// Replaces j entirely. Unlike the stored link, agents and device records keep no unknown members,
// so extra keys are lost when a record is read and written again.
void to_json(Json& j, const SyncedAgentDescriptor& a) {
    j = Json{{"id", a.id},
             {"kind", a.kind},
             {"displayName", a.displayName},
             {"defaultModel", a.defaultModel},
             {"remoteTargetID", a.remoteTargetID},
             {"remoteTargetName", a.remoteTargetName}};
}

void from_json(const Json& j, SyncedAgentDescriptor& out) {
    SyncedAgentDescriptor a;
    a.id = strict::reqString(j, "id");
    a.kind = strict::reqString(j, "kind");
    a.displayName = strict::reqString(j, "displayName");
    a.defaultModel = strict::reqString(j, "defaultModel");
    a.remoteTargetID = strict::reqString(j, "remoteTargetID");
    a.remoteTargetName = strict::reqString(j, "remoteTargetName");
    out = std::move(a);
}

void to_json(Json& j, const SyncedDeviceRecord& d) {
    j = Json{{"deviceID", d.deviceID},
             {"pylonID", d.pylonID},
             {"deviceName", d.deviceName},
             {"platform", d.platform},
             {"candidateHosts", d.candidateHosts},
             {"pairingToken", d.pairingToken},
             {"agents", d.agents},
             {"online", d.online},
             {"lastSeenAt", wireDate(d.lastSeenAt)}};
    // Left out when absent, not written as null, so the reader's optional lookup finds no key and
    // restores the same absent value.
    if (d.e2eePublicKey) j["e2eePublicKey"] = *d.e2eePublicKey;
}

void from_json(const Json& j, SyncedDeviceRecord& out) {
    SyncedDeviceRecord d;
    d.deviceID = strict::reqString(j, "deviceID");
    d.pylonID = strict::reqString(j, "pylonID");
    d.deviceName = strict::reqString(j, "deviceName");
    d.platform = strict::reqString(j, "platform");
    auto hosts = strict::optStringArray(j, "candidateHosts");
    // The helper treats a missing list as allowed, but this key is required, so absence is turned
    // into an error here. An empty list is present and passes: a device may have no candidate
    // hosts. The same holds for "agents" below.
    if (!hosts) throw DecodeError("key \"candidateHosts\": missing");
    d.candidateHosts = std::move(*hosts);
    d.pairingToken = strict::reqString(j, "pairingToken");
    d.e2eePublicKey = strict::optString(j, "e2eePublicKey");
    const Json* agents = strict::optArray(j, "agents");
    if (!agents) throw DecodeError("key \"agents\": missing");
    // One malformed agent throws and rejects the whole device record; agents are not skipped one
    // by one. Their order is kept.
    for (const Json& agent : *agents)
        d.agents.push_back(agent.get<SyncedAgentDescriptor>());
    d.online = strict::reqBool(j, "online");
    d.lastSeenAt = readWireDate(j, "lastSeenAt");
    out = std::move(d);
}

} // namespace zerva
