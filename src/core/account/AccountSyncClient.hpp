#pragma once
// The cloud account service's REST client: JSON over http(s), one exchange per call, no retry, no token
// refresh, no redirects followed (a bearer token or a password never goes to a second host). Every call
// takes the service's base address as typed ("api.example.org" gains "https://", blanks and trailing
// slashes go; an empty address is defaultServerURL) and, once signed in, the bearer access token.
// Addresses of other schemes than http and https are refused before any connection.
//
// Every call blocks the calling thread until the answer, its time-out (an idle time-out, as long again for
// the connection) or `stop`. Thread rule: the client keeps no state between calls; any number of calls
// may run at once from any threads. Nothing here writes a log line; a token never appears in an error text.
#include "core/account/AccountSyncModels.hpp"
#include "platform/HttpClient.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zerva {

class AccountSyncClient {
public:
    // Built-in addresses of the product's cloud service.
    static constexpr std::string_view defaultDomain = "zerva.app";
    static constexpr std::string_view defaultWebURL = "https://zerva.app";
    static constexpr std::string_view defaultServerURL = "https://api.zerva.app";
    static std::string privacyURL();
    static std::string termsURL();
    static std::string supportURL();

    struct SyncError {
        enum class Kind {
            serverError,      // a status outside 200-299; `message` is the service's text or the fallback
            invalidServerURL, // "同步服务地址格式无效"
            invalidResponse,  // "同步服务返回格式异常"
            transport,        // the HTTP client's failure (refused, time-out, cancelled), its text unchanged
            encoding,         // a request body that cannot be written as JSON; nothing was sent
            decoding,         // a list answer that does not decode as a whole
            notSignedIn,      // AccountSyncLink sent nothing: no account is signed in
        };
        Kind kind;
        std::string message;
        std::optional<HttpError::Kind> transportKind; // for `transport`

        // What the desktop shows: the carried message, or the fixed text of the two fixed kinds.
        std::string description() const;
        bool operator==(const SyncError&) const = default;
    };

    // A call's value or the error that prevented it.
    template <typename T> class Outcome {
    public:
        Outcome(T value) : state_(std::move(value)) {}
        Outcome(SyncError error) : state_(std::move(error)) {}
        bool ok() const { return std::holds_alternative<T>(state_); }
        explicit operator bool() const { return ok(); }
        const T& value() const& { return std::get<T>(state_); }
        T&& value() && { return std::get<T>(std::move(state_)); }
        const T& operator*() const& { return value(); }
        const T* operator->() const { return &value(); }
        const SyncError& error() const { return std::get<SyncError>(state_); }

    private:
        std::variant<T, SyncError> state_;
    };
    struct Done {
        bool operator==(const Done&) const = default;
    };

    // `now` stamps dates that the service leaves out (a profile's creation, a token's expiry).
    explicit AccountSyncClient(std::shared_ptr<HttpClient> http = makeCurlHttpClient(),
                               std::function<Timestamp()> now = Dates::now);

    // Sign-in family: POST, 12 s, no bearer token; the three sign-ins carry "X-Client-Device".
    // `otp` is trimmed and sent only when something is left; every other text goes as given.
    Outcome<PylonAccountAuthResult> registerAccount(std::string_view serverURL, const std::string& email,
                                                    const std::string& password,
                                                    const std::string& displayName, std::string_view otp,
                                                    std::stop_token stop = {}) const;
    Outcome<PylonAccountAuthResult> login(std::string_view serverURL, const std::string& email,
                                          const std::string& password, std::stop_token stop = {}) const;
    // "email" and "display_name" only when non-empty.
    Outcome<PylonAccountAuthResult> loginWithApple(std::string_view serverURL,
                                                   const std::string& identityToken, const std::string& email,
                                                   const std::string& displayName,
                                                   std::stop_token stop = {}) const;
    Outcome<Done> sendEmailOTP(std::string_view serverURL, const std::string& email,
                               const std::string& purpose, std::stop_token stop = {}) const;
    Outcome<Done> resetPasswordWithOTP(std::string_view serverURL, const std::string& email,
                                       const std::string& otp, const std::string& newPassword,
                                       std::stop_token stop = {}) const;

    // Signed-in calls: "Authorization: Bearer <token>" (also for an empty token), no device header.
    Outcome<PylonAccountProfile> fetchProfile(std::string_view serverURL, const std::string& accessToken,
                                              std::stop_token stop = {}) const;
    // Sends only the values given (an empty text is sent as such); neither given: {}.
    Outcome<PylonAccountProfile> updateProfile(std::string_view serverURL, const std::string& accessToken,
                                               const std::optional<std::string>& displayName,
                                               const std::optional<std::string>& avatarURL,
                                               std::stop_token stop = {}) const;
    Outcome<std::string> updateDisplayName(std::string_view serverURL, const std::string& accessToken,
                                           const std::string& displayName, std::stop_token stop = {}) const;
    Outcome<PylonAccountProfile> changeEmail(std::string_view serverURL, const std::string& accessToken,
                                             const std::string& newEmail, const std::string& currentPassword,
                                             std::string_view otp, std::stop_token stop = {}) const;
    Outcome<PylonAccountProfile> unlinkProvider(std::string_view serverURL, const std::string& accessToken,
                                                const std::string& provider, std::stop_token stop = {}) const;
    Outcome<std::vector<PylonAccountSession>> fetchSessions(std::string_view serverURL,
                                                            const std::string& accessToken,
                                                            std::stop_token stop = {}) const;
    // True only when the service says the ended session was the caller's own.
    Outcome<bool> revokeSession(std::string_view serverURL, const std::string& accessToken,
                                const std::string& sessionID, std::stop_token stop = {}) const;
    // How many sessions ended; 0 when the answer does not say.
    Outcome<int64_t> revokeOtherSessions(std::string_view serverURL, const std::string& accessToken,
                                         std::stop_token stop = {}) const;
    Outcome<std::vector<PylonSecurityEvent>> fetchSecurityEvents(std::string_view serverURL,
                                                                 const std::string& accessToken,
                                                                 std::stop_token stop = {}) const;
    // A JSON object or array comes back pretty-printed with sorted keys; anything else byte for byte.
    Outcome<std::string> exportAccountData(std::string_view serverURL, const std::string& accessToken,
                                           std::stop_token stop = {}) const;
    Outcome<Done> changePassword(std::string_view serverURL, const std::string& accessToken,
                                 const std::string& currentPassword, const std::string& newPassword,
                                 std::stop_token stop = {}) const;
    Outcome<Done> removeDevice(std::string_view serverURL, const std::string& accessToken,
                               const std::string& deviceID, std::stop_token stop = {}) const;
    Outcome<Done> deleteAccount(std::string_view serverURL, const std::string& accessToken,
                                std::stop_token stop = {}) const;
    // Never fails: an unusable address sends nothing; the answer and any failure are ignored (8 s at most).
    void logout(std::string_view serverURL, const std::string& accessToken, std::stop_token stop = {}) const;
    Outcome<Done> sendHeartbeat(std::string_view serverURL, const std::string& accessToken,
                                const SyncedDeviceRecord& device, std::stop_token stop = {}) const;
    Outcome<std::vector<SyncedDeviceRecord>>
    fetchDevices(std::string_view serverURL, const std::string& accessToken, std::stop_token stop = {}) const;

    // Pieces shared by the calls, open for tests.

    // The base address as requests use it, or none when it is no http(s) URL with a host.
    static std::optional<std::string> normalizeBaseURL(std::string_view serverURL);
    // The service's own error text: the nested "error"."message" when a non-empty string, else a top-level
    // string "message" (even empty); none when the body is no JSON object or holds neither.
    static std::optional<std::string> extractErrorMessage(std::string_view body);
    // "<machine name> · Linux", or "Zerva · Linux" without a name; read anew on every call.
    static std::string clientDeviceHeader();
    static std::string deviceHeaderValue(std::string_view machineName);
    // PRETTY_HOSTNAME of an /etc/machine-info text, unquoted; empty when it names none.
    static std::string prettyHostname(std::string_view machineInfo);
    // An identifier as one path segment: every byte outside the path characters is percent-encoded, the
    // slash included, and a segment of dots only is encoded whole, so no id can reach another route.
    static std::string encodePathSegment(std::string_view id);

private:
    struct Call;
    Outcome<HttpResponse> exchange(std::string_view serverURL, const Call& call, std::stop_token stop) const;
    Outcome<PylonAccountAuthResult> postAuth(std::string_view serverURL, std::string_view path,
                                             const std::map<std::string, std::string>& body,
                                             std::stop_token stop) const;
    Outcome<PylonAccountProfile> profileCall(std::string_view serverURL, const Call& call,
                                             std::stop_token stop) const;
    template <typename T>
    Outcome<std::vector<T>> listCall(std::string_view serverURL, const Call& call, std::string_view key,
                                     std::stop_token stop) const;

    std::shared_ptr<HttpClient> http_;
    std::function<Timestamp()> now_;
};

} // namespace zerva
