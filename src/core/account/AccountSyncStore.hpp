#pragma once
// The gateway's local account server: registration, sign-in, token refresh and sign-out under
// "/v1/auth/…", and each account's device list kept alive by heartbeats under "/v1/devices…". Its bearer
// tokens ("pylon_at_…" valid 30 days, "pylon_rt_…" valid 180 days) are its own, not the pairing token.
//
// All state lives in account_sync.json in the store's folder (see AccountSyncDiskState): the in-memory
// state is the authority and every change rewrites the file atomically with mode 0600. Issued tokens are
// stored only as digests. A file that cannot be read or decoded gives an empty state; its bytes are kept
// aside (account_sync.json.bak.<unix seconds>) before the first write, and while that cannot be done the
// file is left untouched and changes live in memory only.
//
// Thread rule: handleHTTP may be called from any number of threads. One mutex guards the state and is held
// only while it changes, never across a password hash or the file write; a second one orders the writes,
// and a write takes every change made until it starts, so callers waiting for the disk share one write
// instead of queueing one each. An operation answers once its change is on disk. No callback is called.
#include "core/account/AccountSyncDiskState.hpp"
#include "core/router/HTTPRequestData.hpp"
#include "core/router/HTTPResponseKind.hpp"
#include "platform/FileSystem.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zerva {

class AccountSyncStore {
public:
    static constexpr const char* kFileName = "account_sync.json";
    static constexpr std::chrono::seconds kAccessTokenLifetime{2'592'000};
    static constexpr std::chrono::seconds kRefreshTokenLifetime{15'552'000};
    static constexpr std::chrono::seconds kOnlineWindow{120};

    using Now = std::function<Timestamp()>;

    // `baseDirectory` absent: the data root. The folder is created when missing (a failure leaves the
    // store working in memory) and the file loaded.
    explicit AccountSyncStore(std::optional<Path> baseDirectory = std::nullopt,
                              std::shared_ptr<FileSystem> fileSystem = makePosixFileSystem(),
                              Now now = Dates::now);
    AccountSyncStore(const AccountSyncStore&) = delete;
    AccountSyncStore& operator=(const AccountSyncStore&) = delete;

    const Path& baseDirectory() const { return baseDirectory_; }
    const Path& fileURL() const { return fileURL_; }

    // The answer of a local account route; none when the path is not the store's (neither below
    // "/v1/auth/" nor "/v1/devices" or below "/v1/devices/"), so the router goes on.
    std::optional<HTTPResponseKind> handleHTTP(const HTTPRequestData& request);
    // Once, after a write has kept the damaged file aside: the log line naming its backup.
    std::optional<std::string> takeKeptAsideText();

private:
    struct Answer {
        int status;
        Json body;
    };
    struct IssuedPair {
        AccountSyncStoredUser user;
        std::string accessToken;
        std::string refreshToken;
        Timestamp expiresAt;
    };

    Answer registerUser(const Json& body);
    Answer login(const Json& body);
    Answer refresh(const Json& body);
    Answer logout(const std::optional<std::string>& bearer);
    // The user id of an unexpired access token.
    std::optional<std::string> authenticate(const std::string& accessToken);
    Answer heartbeat(const std::string& userID, const std::string& body);
    Answer listDevices(const std::string& userID);
    Answer deleteDevice(const std::string& userID, const std::string& deviceID);

    IssuedPair issueTokensLocked(const AccountSyncStoredUser& user);
    void pruneExpiredTokensLocked(Timestamp now);
    // Counts the change made under `stateLock`, releases it and returns once a write holding the change
    // has been made (or has failed: the state then lives in memory).
    void save(std::unique_lock<std::mutex>& stateLock);

    std::shared_ptr<FileSystem> fs_;
    Now now_;
    Path baseDirectory_;
    Path fileURL_;
    std::mutex mutex_;
    AccountSyncDiskState state_; // guarded by mutex_
    uint64_t changes_ = 0;       // guarded by mutex_: changes made so far
    // Taken before mutex_, never after it.
    std::mutex writeMutex_;
    uint64_t written_ = 0; // guarded by writeMutex_: changes the last write held
    // The file found at load did not decode and its bytes are not yet kept aside; guarded by writeMutex_.
    bool damagedUnsaved_ = false;
    std::optional<std::string> keptAsideText_; // guarded by mutex_
};

// "<hex of saltHex + ":" + password>" through 2048 rounds of SHA-256, as 64 lower-case hex digits.
std::string accountPasswordHash(std::string_view password, std::string_view saltHex);

} // namespace zerva
