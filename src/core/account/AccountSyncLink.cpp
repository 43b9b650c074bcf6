/*
 * Carries account operations from the stored record to the service and writes back what the
 * answers change. Calls for a signed-in account take a copy of the record through signedIn, send
 * with that copy's server address and token, and touch the store again only once the client has
 * answered, so no store update spans a client call. The record may change in between, which is why
 * profile, password and heartbeat results go through updateIfSame, where the access token is
 * compared. Sign-ins, signOut and deleteAccount write without that comparison, since they replace
 * the record as a whole.
 */
#include "core/account/AccountSyncLink.hpp"

#include "platform/Text.hpp"

#include <algorithm>

namespace zerva {

namespace {

AccountSyncClient::SyncError notSignedIn() {
    return AccountSyncClient::SyncError{AccountSyncClient::SyncError::Kind::notSignedIn, {}, std::nullopt};
}

} // namespace

AccountSyncLink::AccountSyncLink(std::shared_ptr<ConfigStore> store, AccountSyncClient client,
                                 std::function<Timestamp()> now)
    : store_(std::move(store)), client_(std::move(client)), now_(std::move(now)) {}

// Starts from a default record, so nothing of a previously stored account can leak into the new
// one. That also leaves unknownFields empty here; storeSignIn fills them in from the stored
// record. The answer's expiresAt has no field in the record and is dropped.
AccountSyncConfig AccountSyncLink::signedInRecord(std::string serverURL, const PylonAccountAuthResult& auth,
                                                  Timestamp now) {
    AccountSyncConfig account;
    account.serverURL = std::move(serverURL);
    applyProfile(account, auth.user);
    account.accessToken = auth.accessToken;
    account.refreshToken = auth.refreshToken;
    account.lastSyncedAt = now;
    return account;
}

// Overwrites each profile field, empty values included: an answer without an avatar clears the
// stored one. The profile's sessionCount has no counterpart in the record and is not kept.
void AccountSyncLink::applyProfile(AccountSyncConfig& account, const PylonAccountProfile& profile) {
    account.userID = profile.id;
    account.email = profile.email;
    account.displayName = profile.displayName;
    account.avatarURL = profile.avatarURL;
    account.providers = profile.providers;
    account.hasPassword = profile.hasPassword;
    account.emailVerified = profile.emailVerified;
    account.createdAt = profile.createdAt;
}

// Unknown fields are carried over along with the server address, so signing out does not lose
// members that a newer writer stored. E-mail and access token end up empty, which is what makes
// isSignedIn false for the result.
AccountSyncConfig AccountSyncLink::signedOutRecord(const AccountSyncConfig& account) {
    AccountSyncConfig out;
    out.serverURL = account.serverURL;
    out.unknownFields = account.unknownFields;
    return out;
}

// Returns a copy, so the caller can work with one consistent pair of server address and token
// during a long call even if the store changes meanwhile.
std::optional<AccountSyncConfig> AccountSyncLink::signedIn() const {
    AccountSyncConfig account = store_->snapshot()->accountSync;
    if (!account.isSignedIn()) return std::nullopt;
    return account;
}

// The access token identifies the sign-in a request was made under. If a request went out with
// token A and a login has stored token B by the time the answer arrives, the answer is dropped
// instead of being mixed into the other account. The test runs inside the update, against the
// config being changed and not against the earlier copy.
void AccountSyncLink::updateIfSame(const AccountSyncConfig& asked,
                                   const std::function<void(AccountSyncConfig&)>& change) {
    store_->update([&](ZervaConfig& config) {
        if (config.accountSync.accessToken == asked.accessToken && config.accountSync.isSignedIn())
            change(config.accountSync);
    });
}

AccountSyncLink::Outcome<PylonAccountProfile>
AccountSyncLink::storeSignIn(const std::string& serverURL, Outcome<PylonAccountAuthResult> answer) {
    if (!answer) return answer.error();
    PylonAccountAuthResult auth = std::move(answer).value();
    AccountSyncConfig record = signedInRecord(serverURL, auth, now_());
    store_->update([&](ZervaConfig& config) {
        // Read inside the update, so the unknown fields come from the record being replaced at
        // that moment, not from an older snapshot.
        record.unknownFields = config.accountSync.unknownFields;
        config.accountSync = record;
    });
    return std::move(auth.user);
}

AccountSyncLink::Outcome<PylonAccountProfile>
AccountSyncLink::registerAccount(const std::string& serverURL, const std::string& email,
                                 const std::string& password, const std::string& displayName,
                                 std::string_view otp, std::stop_token stop) {
    return storeSignIn(serverURL,
                       client_.registerAccount(serverURL, email, password, displayName, otp, stop));
}

AccountSyncLink::Outcome<PylonAccountProfile> AccountSyncLink::login(const std::string& serverURL,
                                                                     const std::string& email,
                                                                     const std::string& password,
                                                                     std::stop_token stop) {
    return storeSignIn(serverURL, client_.login(serverURL, email, password, stop));
}

AccountSyncLink::Outcome<PylonAccountProfile>
AccountSyncLink::loginWithApple(const std::string& serverURL, const std::string& identityToken,
                                const std::string& email, const std::string& displayName,
                                std::stop_token stop) {
    return storeSignIn(serverURL, client_.loginWithApple(serverURL, identityToken, email, displayName, stop));
}

// The caller gets the service's profile even when updateIfSame skipped the write, so a successful
// outcome does not prove that the stored record changed.
AccountSyncLink::Outcome<PylonAccountProfile>
AccountSyncLink::storeProfile(const AccountSyncConfig& asked, Outcome<PylonAccountProfile> answer) {
    if (!answer) return answer.error();
    updateIfSame(asked, [&](AccountSyncConfig& account) { applyProfile(account, *answer); });
    return answer;
}

AccountSyncLink::Outcome<PylonAccountProfile> AccountSyncLink::refreshProfile(std::stop_token stop) {
    auto account = signedIn();
    if (!account) return notSignedIn();
    return storeProfile(*account, client_.fetchProfile(account->serverURL, account->accessToken, stop));
}

AccountSyncLink::Outcome<PylonAccountProfile>
AccountSyncLink::updateProfile(const std::optional<std::string>& displayName,
                               const std::optional<std::string>& avatarURL, std::stop_token stop) {
    auto account = signedIn();
    if (!account) return notSignedIn();
    return storeProfile(*account, client_.updateProfile(account->serverURL, account->accessToken, displayName,
                                                        avatarURL, stop));
}

AccountSyncLink::Outcome<PylonAccountProfile> AccountSyncLink::changeEmail(const std::string& newEmail,
                                                                           const std::string& currentPassword,
                                                                           std::string_view otp,
                                                                           std::stop_token stop) {
    auto account = signedIn();
    if (!account) return notSignedIn();
    return storeProfile(*account, client_.changeEmail(account->serverURL, account->accessToken,
                                                      Text::lowercase(Text::trim(newEmail)), currentPassword,
                                                      otp, stop));
}

AccountSyncLink::Outcome<PylonAccountProfile> AccountSyncLink::unlinkProvider(const std::string& provider,
                                                                              std::stop_token stop) {
    auto account = signedIn();
    if (!account) return notSignedIn();
    return storeProfile(*account,
                        client_.unlinkProvider(account->serverURL, account->accessToken, provider, stop));
}

AccountSyncLink::Outcome<AccountSyncLink::Done>
AccountSyncLink::changePassword(const std::string& currentPassword, const std::string& newPassword,
                                std::stop_token stop) {
    auto account = signedIn();
    if (!account) return notSignedIn();
    auto answer =
        client_.changePassword(account->serverURL, account->accessToken, currentPassword, newPassword, stop);
    if (!answer) return answer;
    // The answer brings no profile, so the two effects on the record are applied locally.
    // Providers "apple" become "email", "apple"; a list of "apple", "email" keeps its order, and
    // no second "email" is added.
    updateIfSame(*account, [](AccountSyncConfig& stored) {
        stored.hasPassword = true;
        if (std::find(stored.providers.begin(), stored.providers.end(), "email") == stored.providers.end())
            stored.providers.insert(stored.providers.begin(), "email");
    });
    return answer;
}

AccountSyncLink::Outcome<bool> AccountSyncLink::revokeSession(const std::string& sessionID,
                                                              std::stop_token stop) {
    auto account = signedIn();
    if (!account) return notSignedIn();
    auto own = client_.revokeSession(account->serverURL, account->accessToken, sessionID, stop);
    // The first test is whether the call succeeded, the second is the answer itself. The caller
    // still receives the revocation's outcome, whatever the logout inside signOut yields.
    if (own && *own) signOut(stop);
    return own;
}

// The logout has to come before the update, because the update erases the token it needs. The
// update also runs when no account is signed in, so a half-filled record, such as a token without
// an e-mail, is cleared too.
void AccountSyncLink::signOut(std::stop_token stop) {
    if (auto account = signedIn()) client_.logout(account->serverURL, account->accessToken, stop);
    store_->update([](ZervaConfig& config) { config.accountSync = signedOutRecord(config.accountSync); });
}

// Unlike signOut, this waits for the service's consent: a refused deletion leaves the token
// stored, so the caller can try again.
AccountSyncLink::Outcome<AccountSyncLink::Done> AccountSyncLink::deleteAccount(std::stop_token stop) {
    auto account = signedIn();
    if (!account) return notSignedIn();
    auto answer = client_.deleteAccount(account->serverURL, account->accessToken, stop);
    if (!answer) return answer;
    store_->update([](ZervaConfig& config) { config.accountSync = signedOutRecord(config.accountSync); });
    return answer;
}

AccountSyncLink::Outcome<std::vector<SyncedDeviceRecord>>
AccountSyncLink::heartbeat(const SyncedDeviceRecord& device, std::stop_token stop) {
    auto account = signedIn();
    if (!account) return notSignedIn();
    auto sent = client_.sendHeartbeat(account->serverURL, account->accessToken, device, stop);
    if (!sent) return sent.error();
    auto devices = client_.fetchDevices(account->serverURL, account->accessToken, stop);
    // The time is taken after both calls and stored before the list's outcome is looked at, so a
    // failed list still advances lastSyncedAt. Only the upload decides whether the heartbeat
    // succeeded.
    const Timestamp synced = now_();
    updateIfSame(*account, [&](AccountSyncConfig& stored) { stored.lastSyncedAt = synced; });
    if (!devices) return std::vector<SyncedDeviceRecord>{};
    return devices;
}

} // namespace zerva
