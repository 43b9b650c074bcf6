#pragma once
// The gateway's link to its cloud account: runs the account client against the stored server address and
// access token and keeps in config.json (through ConfigStore, never a file of its own) what the answers
// change. A sign-in replaces the whole stored account; a profile answer replaces the profile fields and
// keeps server, tokens and the last sync time; sign-out and deletion leave the signed-out record with only
// the server address kept. Failures change nothing stored.
//
// Every operation but signOut and the three sign-ins needs a signed-in account; without one it sends
// nothing and fails with `notSignedIn`. Operations block like the client's calls. Thread rule: any thread;
// the link holds no state beyond what ConfigStore holds, and two operations that overlap each apply their
// own result when they finish.
#include "core/account/AccountSyncClient.hpp"
#include "core/storage/ConfigStore.hpp"

#include <functional>
#include <memory>

namespace zerva {

class AccountSyncLink {
public:
    template <typename T> using Outcome = AccountSyncClient::Outcome<T>;
    using Done = AccountSyncClient::Done;

    AccountSyncLink(std::shared_ptr<ConfigStore> store, AccountSyncClient client,
                    std::function<Timestamp()> now = Dates::now);

    // Stored account after a sign-in: `serverURL` as given, the profile, both tokens, last sync now.
    static AccountSyncConfig signedInRecord(std::string serverURL, const PylonAccountAuthResult& auth,
                                            Timestamp now);
    // `account` with the profile's fields; server, tokens and last sync untouched.
    static void applyProfile(AccountSyncConfig& account, const PylonAccountProfile& profile);
    // Every field at its default but the server address.
    static AccountSyncConfig signedOutRecord(const AccountSyncConfig& account);

    Outcome<PylonAccountProfile> registerAccount(const std::string& serverURL, const std::string& email,
                                                 const std::string& password, const std::string& displayName,
                                                 std::string_view otp, std::stop_token stop = {});
    Outcome<PylonAccountProfile> login(const std::string& serverURL, const std::string& email,
                                       const std::string& password, std::stop_token stop = {});
    Outcome<PylonAccountProfile> loginWithApple(const std::string& serverURL,
                                                const std::string& identityToken, const std::string& email,
                                                const std::string& displayName, std::stop_token stop = {});

    Outcome<PylonAccountProfile> refreshProfile(std::stop_token stop = {});
    Outcome<PylonAccountProfile> updateProfile(const std::optional<std::string>& displayName,
                                               const std::optional<std::string>& avatarURL,
                                               std::stop_token stop = {});
    // The new address goes trimmed and in lower case.
    Outcome<PylonAccountProfile> changeEmail(const std::string& newEmail, const std::string& currentPassword,
                                             std::string_view otp, std::stop_token stop = {});
    Outcome<PylonAccountProfile> unlinkProvider(const std::string& provider, std::stop_token stop = {});
    // On success the account has a password, and "email" leads its providers unless it is there already.
    Outcome<Done> changePassword(const std::string& currentPassword, const std::string& newPassword,
                                 std::stop_token stop = {});
    // True when the ended session was this gateway's own: the link has signed out then.
    Outcome<bool> revokeSession(const std::string& sessionID, std::stop_token stop = {});
    // Tells the service (when signed in; its answer does not matter), then stores the signed-out record.
    void signOut(std::stop_token stop = {});
    // On success the signed-out record is stored; no logout is sent.
    Outcome<Done> deleteAccount(std::stop_token stop = {});
    // Uploads `device`, then lists the account's devices (a failed list is an empty one) and stores the
    // sync time. A failed upload changes nothing.
    Outcome<std::vector<SyncedDeviceRecord>> heartbeat(const SyncedDeviceRecord& device,
                                                       std::stop_token stop = {});

private:
    // The stored account when signed in.
    std::optional<AccountSyncConfig> signedIn() const;
    Outcome<PylonAccountProfile> storeSignIn(const std::string& serverURL,
                                             Outcome<PylonAccountAuthResult> answer);
    // Applies a profile answer unless the account signed out or changed meanwhile (another access token).
    Outcome<PylonAccountProfile> storeProfile(const AccountSyncConfig& asked,
                                              Outcome<PylonAccountProfile> answer);
    // Runs `change` on the stored account when it still holds the access token of `asked`.
    void updateIfSame(const AccountSyncConfig& asked, const std::function<void(AccountSyncConfig&)>& change);

    std::shared_ptr<ConfigStore> store_;
    AccountSyncClient client_;
    std::function<Timestamp()> now_;
};

} // namespace zerva
