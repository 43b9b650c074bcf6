/*
 * Carries out the account service's HTTP calls: sign-up and sign-in, profile changes, sessions,
 * security events, data export and synced devices. A public method describes its request in a Call
 * and passes it to exchange, which checks the address, sends it and turns a network failure or a
 * status outside 2xx into a SyncError. What remains is parsed by postAuth, profileCall or
 * listCall, read by the method itself, or dropped by statusOnly. Failures come back as Outcome
 * values. Server address and access token are passed in each time, so no call here depends on an
 * earlier one.
 */
#include "core/account/AccountSyncClient.hpp"

#include "platform/Text.hpp"
#include "platform/URLParts.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace zerva {

namespace {

using std::chrono::seconds;
using StringMap = std::map<std::string, std::string>;
using SyncError = AccountSyncClient::SyncError;

// Limits on silence, not on the whole call, so a slow but steady answer may take longer. The long
// one serves profile edits, the change of email and the export; the short one serves logout, whose
// result nobody waits for.
constexpr seconds kDefaultTimeout{12};
constexpr seconds kLongTimeout{15};
constexpr seconds kLogoutTimeout{8};
constexpr const char* kInvalidServerURLText = "同步服务地址格式无效";
constexpr const char* kInvalidResponseText = "同步服务返回格式异常";

// For failures other than those of the network. The last member, left empty here, holds the kind
// of transport error, which only exchange fills in.
SyncError errorOf(SyncError::Kind kind, std::string message = {}) {
    return SyncError{kind, std::move(message), std::nullopt};
}

// Since redirects are not followed, a 302 lands outside this range and is treated as a failure.
bool isSuccess(long status) {
    return status >= 200 && status < 300;
}

} // namespace

// One request of the table: what differs between the calls.
struct AccountSyncClient::Call {
    // The calls below fill these members by position, so their order is part of the contract. The
    // body and the access token are neighbours of the same type: swapping them would compile and
    // send the token as the body.
    std::string method;
    std::string path;
    seconds timeout = kDefaultTimeout;
    std::optional<std::string> body; // JSON text; "Content-Type" goes with it
    std::optional<std::string> accessToken;
    bool deviceHeader = false;
    // Ends with an open full-width bracket that exchange closes after the number. "认证失败（HTTP "
    // with status 401 becomes "认证失败（HTTP 401）".
    std::string fallbackPrefix; // of the error text for a status without the service's own text
};

// Built on the fixed web address, as are the two below, so a user with a server of their own still
// gets these same pages.
std::string AccountSyncClient::privacyURL() {
    return std::string(defaultWebURL) + "/privacy";
}
std::string AccountSyncClient::termsURL() {
    return std::string(defaultWebURL) + "/terms";
}
std::string AccountSyncClient::supportURL() {
    return std::string(defaultWebURL) + "/support";
}

// Two kinds have a fixed text and ignore the message. The others, such as encoding, decoding,
// transport and serverError, say what was put into the message when the error was made.
std::string AccountSyncClient::SyncError::description() const {
    switch (kind) {
    case Kind::invalidServerURL:
        return kInvalidServerURLText;
    case Kind::invalidResponse:
        return kInvalidResponseText;
    default:
        return message;
    }
}

// The clock is passed in and handed to the parsers of accounts and profiles, so their notion of
// the present can be set from outside.
AccountSyncClient::AccountSyncClient(std::shared_ptr<HttpClient> http, std::function<Timestamp()> now)
    : http_(std::move(http)), now_(std::move(now)) {}

std::optional<std::string> AccountSyncClient::normalizeBaseURL(std::string_view serverURL) {
    std::string text = Text::trim(serverURL);
    if (text.empty()) text = std::string(defaultServerURL);
    if (!Text::contains(text, "://")) text = "https://" + text;
    // Call paths begin with a slash, so one left here would double it in the joined address.
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    auto parts = URLParts::parse(text);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty())
        return std::nullopt;
    return text;
}

// Looks for the service's own words in an error answer, first under error.message, then under
// message. A body that is not a JSON object gives nothing, and exchange then falls back to a text
// with the status number.
std::optional<std::string> AccountSyncClient::extractErrorMessage(std::string_view body) {
    auto json = loose::parse(body);
    if (!json || !json->is_object()) return std::nullopt;
    if (auto nested = json->find("error"); nested != json->end() && nested->is_object()) {
        // An empty nested message is passed over, so that the outer one still gets its chance.
        if (auto m = nested->find("message");
            m != nested->end() && m->is_string() && !m->get<std::string>().empty())
            return m->get<std::string>();
    }
    if (auto m = json->find("message"); m != json->end() && m->is_string()) return m->get<std::string>();
    return std::nullopt;
}

// Finds PRETTY_HOSTNAME in the text of a machine-info file and removes its quoting. Returns an
// empty text when the key is absent, which the caller treats as having no name.
std::string AccountSyncClient::prettyHostname(std::string_view machineInfo) {
    std::string found;
    for (const std::string& raw : Text::split(machineInfo, '\n')) {
        std::string line = Text::trim(raw);
        constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
        if (!Text::startsWith(line, kKey)) continue;
        // A view into line, which lives until the end of this round; the text is copied into out
        // before that.
        std::string_view value = std::string_view(line).substr(kKey.size());
        std::string out;
        // The file is shell-like: a value may be quoted and may escape characters inside double quotes.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            const char quote = value.front();
            value = value.substr(1, value.size() - 2);
            for (size_t i = 0; i < value.size(); ++i) {
                // Only double quotes give the backslash a meaning, so "Lab \"A\"" yields Lab "A",
                // while single quotes keep it as a character. A backslash at the very end has
                // nothing to escape and is kept.
                if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
                out.push_back(value[i]);
            }
        } else {
            out = std::string(value);
        }
        // Even an empty later assignment replaces the earlier name.
        found = out; // the last assignment wins, as in a shell
    }
    return found;
}

std::string AccountSyncClient::deviceHeaderValue(std::string_view machineName) {
    // Trimmed before control bytes are replaced, so outer line breaks vanish while inner ones
    // become spaces. The cast in the test matters: where char is signed, the bytes of a UTF-8 name
    // are negative and would count as below 0x20.
    std::string name = Text::trim(machineName);
    // A header value holds no line breaks or other control bytes.
    std::replace_if(
        name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; },
        ' ');
    return (name.empty() ? std::string("Zerva") : name) + " · " + std::string(kDevicePlatformName);
}

// Tries the machine's display name, then its host name, and leaves the last resort to
// deviceHeaderValue. It reads them afresh on each call, so a renamed machine is reported without a
// restart.
std::string AccountSyncClient::clientDeviceHeader() {
    std::string name;
    if (std::ifstream in("/etc/machine-info"); in) {
        std::ostringstream text;
        text << in.rdbuf();
        name = Text::trim(prettyHostname(text.str()));
    }
    if (name.empty()) {
        char host[256] = {0};
        // The size is one less than the buffer, so the last byte stays zero. POSIX does not
        // promise a terminator when a long name is cut.
        if (::gethostname(host, sizeof host - 1) == 0) name = host;
    }
    return deviceHeaderValue(name);
}

// Makes an id fit into one path segment, byte by byte. "a/b" becomes "a%2Fb", so the slash no
// longer splits the path, and a character of several UTF-8 bytes becomes several escapes.
std::string AccountSyncClient::encodePathSegment(std::string_view id) {
    // Slash, question mark, hash and percent sign are missing on purpose: the first three would
    // end the segment, and a bare percent sign would read as the start of an escape.
    static constexpr std::string_view kKept = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                              "-._~!$&'()*+,;=:@";
    // "." and ".." have a meaning of their own in a path, so an id of dots alone is escaped as
    // well, although the dot is otherwise kept: ".." becomes "%2E%2E".
    const bool dotsOnly = !id.empty() && id.find_first_not_of('.') == std::string_view::npos;
    std::string out;
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : id) {
        const auto byte = static_cast<unsigned char>(c);
        if (!dotsOnly && kKept.find(c) != std::string_view::npos) {
            out.push_back(c);
        } else {
            out.push_back('%');
            // High half first, then low: a slash is 0x2F and gives "2" and "F". The unsigned byte
            // keeps the index within the 16 digits for bytes above 0x7F.
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
        }
    }
    return out;
}

namespace {

// A map of texts as a compact JSON object; text that is not UTF-8 cannot be written.
std::optional<std::string> compactBody(const StringMap& body, std::string& error) {
    try {
        // Started as an object so that an empty map is written as "{}"; a default Json value would
        // be written as "null".
        Json object = Json::object();
        for (const auto& [key, value] : body)
            object[key] = value;
        // This is where text that is not UTF-8 throws, as the library checks strings when writing
        // and not when storing them.
        return object.dump();
    } catch (const Json::exception& e) {
        error = e.what();
        return std::nullopt;
    }
}

} // namespace

// A caller gets a response only for a 2xx status and may go straight to the body; all other ends
// are a SyncError.
AccountSyncClient::Outcome<HttpResponse>
AccountSyncClient::exchange(std::string_view serverURL, const Call& call, std::stop_token stop) const {
    auto base = normalizeBaseURL(serverURL);
    if (!base) return errorOf(SyncError::Kind::invalidServerURL);
    HttpRequest request;
    request.method = call.method;
    request.url = *base + call.path;
    // The joined address is checked again, because the path was added after the base had been
    // checked.
    if (!URLParts::parse(request.url)) return errorOf(SyncError::Kind::invalidServerURL);
    request.allowedProtocols = "http,https";
    // A redirect could lead the access token and the body to another server. It is left unfollowed
    // and reported through its status.
    request.followRedirects = false;
    // The service's time-out is one of silence: as long for the connection and between two bytes.
    request.connectTimeout = call.timeout;
    request.idleTimeout = call.timeout;
    if (call.body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = *call.body;
    } else if (call.method == "POST") {
        // An empty value keeps libcurl from naming a form type for the bodiless POST.
        request.headers.emplace_back("Content-Type", "");
    }
    if (call.accessToken) request.headers.emplace_back("Authorization", "Bearer " + *call.accessToken);
    if (call.deviceHeader) request.headers.emplace_back("X-Client-Device", clientDeviceHeader());

    HttpOutcome outcome = http_->send(request, stop);
    if (!outcome.ok())
        return SyncError{SyncError::Kind::transport, outcome.error->message, outcome.error->kind};
    const long status = outcome.response.status;
    // Comes before the success test: a number below 100 is no HTTP status and would otherwise be
    // shown as an error sent by the server.
    if (status < 100) return errorOf(SyncError::Kind::invalidResponse);
    if (!isSuccess(status)) {
        auto text = extractErrorMessage(outcome.response.body);
        // The service's text wins. Without one, the call's prefix, the number and the closing
        // bracket form the message, such as "拉取设备失败（HTTP 503）".
        return errorOf(SyncError::Kind::serverError,
                       text ? *text : call.fallbackPrefix + std::to_string(status) + "）");
    }
    return std::move(outcome.response);
}

// The common part of registration, login and sign-in with Apple: encode the fields, send them,
// read the account and its tokens from the answer.
AccountSyncClient::Outcome<PylonAccountAuthResult> AccountSyncClient::postAuth(std::string_view serverURL,
                                                                               std::string_view path,
                                                                               const StringMap& body,
                                                                               std::stop_token stop) const {
    std::string error;
    auto text = compactBody(body, error);
    if (!text) return errorOf(SyncError::Kind::encoding, error);
    // The one place that asks for the device header, so the service is told the machine's name at
    // sign-in and not with later calls. There is no access token yet.
    Call call{"POST", std::string(path), kDefaultTimeout, text, std::nullopt, true, "认证失败（HTTP "};
    auto answer = exchange(serverURL, call, stop);
    if (!answer) return answer.error();
    auto json = loose::parse(answer->body);
    // An answer that is not JSON and one the parser rejects end the same way, as an invalid
    // response, even though the status was a success.
    auto result = json ? parseAuthResult(*json, now_()) : std::nullopt;
    if (!result) return errorOf(SyncError::Kind::invalidResponse);
    return std::move(*result);
}

AccountSyncClient::Outcome<PylonAccountAuthResult>
AccountSyncClient::registerAccount(std::string_view serverURL, const std::string& email,
                                   const std::string& password, const std::string& displayName,
                                   std::string_view otp, std::stop_token stop) const {
    StringMap body{{"email", email}, {"password", password}, {"display_name", displayName}};
    // A blank code is left out entirely, so the service sees no code instead of an empty one.
    if (std::string code = Text::trim(otp); !code.empty()) body["otp"] = code;
    return postAuth(serverURL, "/v1/auth/register", body, stop);
}

AccountSyncClient::Outcome<PylonAccountAuthResult> AccountSyncClient::login(std::string_view serverURL,
                                                                            const std::string& email,
                                                                            const std::string& password,
                                                                            std::stop_token stop) const {
    return postAuth(serverURL, "/v1/auth/login", {{"email", email}, {"password", password}}, stop);
}

AccountSyncClient::Outcome<PylonAccountAuthResult>
AccountSyncClient::loginWithApple(std::string_view serverURL, const std::string& identityToken,
                                  const std::string& email, const std::string& displayName,
                                  std::stop_token stop) const {
    // Apple gives an app the user's name and email only at the first sign-in, so either may be
    // empty later. An empty one is not sent, which keeps it from being taken as a new value.
    StringMap body{{"identity_token", identityToken}};
    if (!email.empty()) body["email"] = email;
    if (!displayName.empty()) body["display_name"] = displayName;
    return postAuth(serverURL, "/v1/auth/apple", body, stop);
}

namespace {

// A call whose answer is not read: success is the status alone.
template <typename Exchange>
AccountSyncClient::Outcome<AccountSyncClient::Done> statusOnly(Exchange&& exchange) {
    // Takes the request as a callable, so this free function needs nothing of the client itself.
    // The error is passed on and the body dropped.
    auto answer = exchange();
    if (!answer) return answer.error();
    return AccountSyncClient::Done{};
}

} // namespace

AccountSyncClient::Outcome<AccountSyncClient::Done>
AccountSyncClient::sendEmailOTP(std::string_view serverURL, const std::string& email,
                                const std::string& purpose, std::stop_token stop) const {
    std::string error;
    auto text = compactBody({{"email", email}, {"purpose", purpose}}, error);
    if (!text) return errorOf(SyncError::Kind::encoding, error);
    // Sent without an access token, since a code may be asked for before anyone is signed in.
    Call call{"POST", "/v1/auth/send-otp",    kDefaultTimeout, text, std::nullopt,
              false,  "发送验证码失败（HTTP "};
    return statusOnly([&] { return exchange(serverURL, call, stop); });
}

AccountSyncClient::Outcome<AccountSyncClient::Done>
AccountSyncClient::resetPasswordWithOTP(std::string_view serverURL, const std::string& email,
                                        const std::string& otp, const std::string& newPassword,
                                        std::stop_token stop) const {
    std::string error;
    auto text = compactBody({{"email", email}, {"otp", otp}, {"new_password", newPassword}}, error);
    if (!text) return errorOf(SyncError::Kind::encoding, error);
    // No access token here either: somebody who has lost the password has none, and the code from
    // the email takes its place.
    Call call{"POST", "/v1/auth/reset-password", kDefaultTimeout, text, std::nullopt,
              false,  "重置密码失败（HTTP "};
    return statusOnly([&] { return exchange(serverURL, call, stop); });
}

// Reads the profile under "user" in the answer. Fetching, editing, changing the email and
// unlinking a provider all end here, so each returns the profile as the service now has it.
AccountSyncClient::Outcome<PylonAccountProfile>
AccountSyncClient::profileCall(std::string_view serverURL, const Call& call, std::stop_token stop) const {
    auto answer = exchange(serverURL, call, stop);
    if (!answer) return answer.error();
    auto json = loose::parse(answer->body);
    if (!json || !json->is_object()) return errorOf(SyncError::Kind::invalidResponse);
    auto user = json->find("user");
    // The missing key is tested before the iterator is read. A missing user and one that cannot be
    // parsed both end as an invalid response below.
    auto profile = user == json->end() ? std::nullopt : parseUserDict(*user, now_());
    if (!profile) return errorOf(SyncError::Kind::invalidResponse);
    return std::move(*profile);
}

namespace {

// Puts the result of compactBody into an Outcome, so that the calls below can return its encoding
// error directly.
AccountSyncClient::Outcome<std::string> bodyOf(const StringMap& body) {
    std::string error;
    auto text = compactBody(body, error);
    if (!text)
        return AccountSyncClient::SyncError{AccountSyncClient::SyncError::Kind::encoding, error,
                                            std::nullopt};
    return std::move(*text);
}

} // namespace

AccountSyncClient::Outcome<PylonAccountProfile>
AccountSyncClient::fetchProfile(std::string_view serverURL, const std::string& accessToken,
                                std::stop_token stop) const {
    Call call{"GET",       "/v1/auth/me", kDefaultTimeout,          std::nullopt,
              accessToken, false,         "拉取账号信息失败（HTTP "};
    return profileCall(serverURL, call, stop);
}

AccountSyncClient::Outcome<PylonAccountProfile>
AccountSyncClient::updateProfile(std::string_view serverURL, const std::string& accessToken,
                                 const std::optional<std::string>& displayName,
                                 const std::optional<std::string>& avatarURL, std::stop_token stop) const {
    // An absent value leaves its key out, while an empty text is sent as such, so "leave it alone"
    // and "make it empty" stay distinct. With neither value given the body is "{}".
    StringMap fields;
    if (displayName) fields["display_name"] = *displayName;
    if (avatarURL) fields["avatar_url"] = *avatarURL;
    auto body = bodyOf(fields);
    if (!body) return body.error();
    Call call{"PATCH", "/v1/auth/me", kLongTimeout, *body, accessToken, false, "更新个人资料失败（HTTP "};
    return profileCall(serverURL, call, stop);
}

AccountSyncClient::Outcome<std::string> AccountSyncClient::updateDisplayName(std::string_view serverURL,
                                                                             const std::string& accessToken,
                                                                             const std::string& displayName,
                                                                             std::stop_token stop) const {
    // The missing avatar keeps that field out of the request. The name returned is the one in the
    // service's answer, which may differ from the one asked for.
    auto profile = updateProfile(serverURL, accessToken, displayName, std::nullopt, stop);
    if (!profile) return profile.error();
    return profile->displayName;
}

AccountSyncClient::Outcome<PylonAccountProfile>
AccountSyncClient::changeEmail(std::string_view serverURL, const std::string& accessToken,
                               const std::string& newEmail, const std::string& currentPassword,
                               std::string_view otp, std::stop_token stop) const {
    StringMap fields{{"new_email", newEmail}, {"current_password", currentPassword}};
    // Treated as at registration: surrounding blanks go, and a blank code is not sent.
    if (std::string code = Text::trim(otp); !code.empty()) fields["otp"] = code;
    auto body = bodyOf(fields);
    if (!body) return body.error();
    Call call{"POST", "/v1/auth/change-email", kLongTimeout, *body, accessToken,
              false,  "更换邮箱失败（HTTP "};
    return profileCall(serverURL, call, stop);
}

AccountSyncClient::Outcome<PylonAccountProfile>
AccountSyncClient::unlinkProvider(std::string_view serverURL, const std::string& accessToken,
                                  const std::string& provider, std::stop_token stop) const {
    auto body = bodyOf({{"provider", provider}});
    if (!body) return body.error();
    Call call{"POST", "/v1/auth/unlink-provider", kDefaultTimeout, *body, accessToken,
              false,  "解绑失败（HTTP "};
    return profileCall(serverURL, call, stop);
}

// Stricter than profileCall: an answer of the wrong shape gives a decoding error that says what
// was wrong. One element that cannot be converted fails the whole list, so callers never work with
// a partial one.
template <typename T>
AccountSyncClient::Outcome<std::vector<T>> AccountSyncClient::listCall(std::string_view serverURL,
                                                                       const Call& call, std::string_view key,
                                                                       std::stop_token stop) const {
    auto answer = exchange(serverURL, call, stop);
    if (!answer) return answer.error();
    auto json = loose::parse(answer->body);
    if (!json) return errorOf(SyncError::Kind::decoding, "answer is not JSON");
    try {
        // Thrown only to reach the handlers below, which gives this and the errors from the
        // conversions one way out.
        if (!json->is_object()) throw DecodeError("answer is not a JSON object");
        const Json* list = strict::optArray(*json, key);
        if (!list) throw DecodeError("key \"" + std::string(key) + "\": missing");
        std::vector<T> out;
        out.reserve(list->size());
        for (const Json& element : *list)
            out.push_back(element.get<T>());
        return out;
    } catch (const DecodeError& e) {
        // Two kinds arrive here: DecodeError from the shape checks and, in the next handler, the
        // JSON library's own exceptions. Both must be caught, as callers expect an Outcome and no
        // exception.
        return errorOf(SyncError::Kind::decoding, e.what());
    } catch (const Json::exception& e) {
        return errorOf(SyncError::Kind::decoding, e.what());
    }
}

AccountSyncClient::Outcome<std::vector<PylonAccountSession>>
AccountSyncClient::fetchSessions(std::string_view serverURL, const std::string& accessToken,
                                 std::stop_token stop) const {
    Call call{"GET", "/v1/auth/sessions",  kDefaultTimeout, std::nullopt, accessToken,
              false, "拉取会话失败（HTTP "};
    return listCall<PylonAccountSession>(serverURL, call, "sessions", stop);
}

AccountSyncClient::Outcome<bool> AccountSyncClient::revokeSession(std::string_view serverURL,
                                                                  const std::string& accessToken,
                                                                  const std::string& sessionID,
                                                                  std::stop_token stop) const {
    // The id becomes part of the path, so it is escaped first; a slash in it would otherwise
    // address something else.
    Call call{"DELETE",
              "/v1/auth/sessions/" + encodePathSegment(sessionID),
              kDefaultTimeout,
              std::nullopt,
              accessToken,
              false,
              "下线会话失败（HTTP "};
    auto answer = exchange(serverURL, call, stop);
    if (!answer) return answer.error();
    auto json = loose::parse(answer->body);
    // The session is already revoked at this point, so an unreadable answer is no error. It counts
    // as "not the current session".
    if (!json || !json->is_object()) return false;
    auto revoked = json->find("revoked_current");
    // True only when the service says that the revoked session was the caller's own. The type is
    // tested before the read, since the library throws when asked for a bool from another type.
    return revoked != json->end() && revoked->is_boolean() && revoked->get<bool>();
}

AccountSyncClient::Outcome<int64_t> AccountSyncClient::revokeOtherSessions(std::string_view serverURL,
                                                                           const std::string& accessToken,
                                                                           std::stop_token stop) const {
    // Sends an empty JSON object, so this POST carries a JSON content type, unlike logout, which
    // has no body.
    Call call{"POST", "/v1/auth/sessions/revoke-others", kDefaultTimeout, std::string("{}"), accessToken,
              false,  "下线其他会话失败（HTTP "};
    auto answer = exchange(serverURL, call, stop);
    if (!answer) return answer.error();
    auto json = loose::parse(answer->body);
    // The status has already decided on success; a missing count or an answer that is not JSON is
    // reported as 0.
    return json ? wireInteger(*json, "revoked_count").value_or(0) : int64_t{0};
}

AccountSyncClient::Outcome<std::vector<PylonSecurityEvent>>
AccountSyncClient::fetchSecurityEvents(std::string_view serverURL, const std::string& accessToken,
                                       std::stop_token stop) const {
    Call call{"GET", "/v1/auth/security-events", kDefaultTimeout, std::nullopt, accessToken,
              false, "加载安全日志失败（HTTP "};
    return listCall<PylonSecurityEvent>(serverURL, call, "events", stop);
}

AccountSyncClient::Outcome<std::string> AccountSyncClient::exportAccountData(std::string_view serverURL,
                                                                             const std::string& accessToken,
                                                                             std::stop_token stop) const {
    Call call{"GET", "/v1/auth/export",        kLongTimeout, std::nullopt, accessToken,
              false, "导出账号数据失败（HTTP "};
    auto answer = exchange(serverURL, call, stop);
    if (!answer) return answer.error();
    auto json = loose::parse(answer->body);
    // Objects and arrays are laid out for reading. A single value, or text that is not JSON, is
    // returned exactly as received.
    if (json && (json->is_object() || json->is_array())) {
        try {
            // Writing can still fail after a lenient parse, for instance on text that is not
            // UTF-8. The export then falls through to the raw body instead of being lost.
            return dumpPretty(*json);
        } catch (const Json::exception&) {
            // not writable again: the bytes as they came
        }
    }
    // Taken from an expiring value because answer is not needed again; an export can be large and
    // need not be copied.
    return std::move(answer).value().body;
}

AccountSyncClient::Outcome<AccountSyncClient::Done>
AccountSyncClient::changePassword(std::string_view serverURL, const std::string& accessToken,
                                  const std::string& currentPassword, const std::string& newPassword,
                                  std::stop_token stop) const {
    auto body = bodyOf({{"current_password", currentPassword}, {"new_password", newPassword}});
    if (!body) return body.error();
    Call call{"POST", "/v1/auth/change-password", kDefaultTimeout, *body, accessToken,
              false,  "修改密码失败（HTTP "};
    // The answer is not read, so a caller learns only that the change was accepted.
    return statusOnly([&] { return exchange(serverURL, call, stop); });
}

AccountSyncClient::Outcome<AccountSyncClient::Done>
AccountSyncClient::removeDevice(std::string_view serverURL, const std::string& accessToken,
                                const std::string& deviceID, std::stop_token stop) const {
    // Escaped for the same reason as a session id: it must stay a single segment of the path.
    Call call{"DELETE",
              "/v1/devices/" + encodePathSegment(deviceID),
              kDefaultTimeout,
              std::nullopt,
              accessToken,
              false,
              "移除设备失败（HTTP "};
    return statusOnly([&] { return exchange(serverURL, call, stop); });
}

AccountSyncClient::Outcome<AccountSyncClient::Done>
AccountSyncClient::deleteAccount(std::string_view serverURL, const std::string& accessToken,
                                 std::stop_token stop) const {
    // The same path that fetchProfile reads; the method alone turns it into the removal of the
    // account.
    Call call{"DELETE",    "/v1/auth/me", kDefaultTimeout,      std::nullopt,
              accessToken, false,         "注销账号失败（HTTP "};
    return statusOnly([&] { return exchange(serverURL, call, stop); });
}

void AccountSyncClient::logout(std::string_view serverURL, const std::string& accessToken,
                               std::stop_token stop) const {
    // The one POST without a body, which takes the empty content type in exchange. Its outcome is
    // thrown away, so the prefix can stay empty and a caller cannot learn whether the service was
    // reached.
    Call call{"POST", "/v1/auth/logout", kLogoutTimeout, std::nullopt, accessToken, false, {}};
    (void)exchange(serverURL, call, stop);
}

AccountSyncClient::Outcome<AccountSyncClient::Done>
AccountSyncClient::sendHeartbeat(std::string_view serverURL, const std::string& accessToken,
                                 const SyncedDeviceRecord& device, std::stop_token stop) const {
    std::string body;
    // Covers both steps, the record's conversion to JSON and the writing of it, since either may
    // throw. compactBody does not fit here, as it takes only a flat map of texts.
    try {
        body = Json(device).dump();
    } catch (const Json::exception& e) {
        return errorOf(SyncError::Kind::encoding, e.what());
    }
    Call call{"PUT", "/v1/devices/heartbeat", kDefaultTimeout, body, accessToken,
              false, "心跳同步失败（HTTP "};
    return statusOnly([&] { return exchange(serverURL, call, stop); });
}

AccountSyncClient::Outcome<std::vector<SyncedDeviceRecord>>
AccountSyncClient::fetchDevices(std::string_view serverURL, const std::string& accessToken,
                                std::stop_token stop) const {
    Call call{"GET", "/v1/devices", kDefaultTimeout, std::nullopt, accessToken, false, "拉取设备失败（HTTP "};
    // One device record that cannot be read makes the whole answer a decoding error, so a returned
    // list is complete.
    return listCall<SyncedDeviceRecord>(serverURL, call, "devices", stop);
}

} // namespace zerva
