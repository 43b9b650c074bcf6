#pragma once
// Push notifications to the paired phones through the cloud push service, which sees only ciphertext and
// fallback texts: each alert is sealed once per target phone (channel "apns") and all copies are posted in
// one notify request. Keeps the phones' push identities in memory and uploads them whenever it is given
// cloud credentials. A phone's key learned over the gateway's own authenticated registration wins over the
// key the cloud lists for it; the cloud's key serves only phones that never registered here.
// Thread rule: any thread. One mutex guards the credentials, the target cache and the identities; it is
// never held across a request or a seal. Background work (uploads after configure, dispatchAsync) runs on
// one worker thread of the dispatcher's own, which the destructor cancels and joins.
#include "core/models/PylonLogEntry.hpp"
#include "core/net/ZeroKnowledgePushAlert.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace zerva {

class ConfigStore;
class HttpClient;
class PairedDeviceKeyStore;

struct ZeroKnowledgePushOptions {
    std::shared_ptr<HttpClient> http; // none: libcurl
    // The clock of the target cache; none: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
    size_t maxQueuedTasks = 64; // background tasks beyond this are dropped
};

class ZeroKnowledgePushDispatcher {
public:
    using Options = ZeroKnowledgePushOptions;
    static constexpr std::chrono::seconds kTargetCacheLifetime{120};
    static constexpr size_t kMaxRegistrations = 256;

    explicit ZeroKnowledgePushDispatcher(std::shared_ptr<ConfigStore> configStore, Options options = {});
    ~ZeroKnowledgePushDispatcher();
    ZeroKnowledgePushDispatcher(const ZeroKnowledgePushDispatcher&) = delete;
    ZeroKnowledgePushDispatcher& operator=(const ZeroKnowledgePushDispatcher&) = delete;

    void setOnLog(LogCallback onLog);
    // Where registrations put the phone's key, for the relay's sender check and for sealing pushes. Only
    // this registration path (reached over authenticated routes) records keys; the cloud's never do.
    void setPairedDeviceKeyStore(std::shared_ptr<PairedDeviceKeyStore> store);

    // Sets the cloud credentials (server address normalised, token trimmed); a change empties the target
    // cache. With a token, re-uploads every stored identity and refreshes the targets in the background.
    void configure(const std::string& serverURL, const std::string& accessToken);
    // Forgets the token and the target cache; the server address and the identities stay.
    void stop();
    bool isCloudConfigured() const;

    struct RegistrationResult {
        bool ok = false;
        std::string detail;
        bool keyUnsaved = false; // the device's key could not be written: gone after a restart
    };
    // Keeps the identity and uploads it when signed in (12 s time-out), then refreshes the targets.
    // Blocks for the requests. A paired key the disk refuses ends it with keyUnsaved.
    RegistrationResult registerPairedDevicePushToken(const std::string& deviceID, const std::string& platform,
                                                     const std::string& apnsToken,
                                                     const std::string& liveActivityToken,
                                                     bool clearLiveActivityToken,
                                                     const std::string& e2eePublicKey, bool sandbox,
                                                     std::stop_token stop = {});

    // The account's push targets: the cache while it is younger than kTargetCacheLifetime (unless forced),
    // else fetched (10 s time-out). A failed fetch gives the cache unchanged; a list that does not decode
    // gives nothing (and logs one warning), so nothing is sent from it. Blocks for the request.
    std::vector<RemotePushTarget> refreshTargets(bool force, std::stop_token stop = {});

    struct DispatchResult {
        bool ok = false;
        int64_t delivered = 0;
        std::string detail;
    };
    // Seals the alert for every target with a key and posts one notify (12 s time-out). Blocks.
    DispatchResult dispatchDetailed(const ZeroKnowledgePushAlert& alert, bool forceRefreshTargets,
                                    std::stop_token stop = {});
    bool dispatch(const ZeroKnowledgePushAlert& alert);
    // Fire and forget on the dispatcher's worker.
    void dispatchAsync(const ZeroKnowledgePushAlert& alert);
    // A completed-category test alert, always with a fresh target list. Blocks.
    DispatchResult sendTestPush(std::stop_token stop = {});

    // Test seams: the observer sees (without the lock) every alert handed to dispatchAsync; the wait
    // returns once no background task is queued or running, false at the deadline.
    void setDispatchObserverForTesting(std::function<void(const ZeroKnowledgePushAlert&)> observer);
    bool waitUntilIdleForTesting(std::chrono::milliseconds deadline);

private:
    struct Credentials {
        std::string serverURL, accessToken;
    };
    struct Fetched {
        std::vector<RemotePushTarget> targets;
    };
    using Task = std::function<void(std::stop_token)>;

    Fetched fetchTargets(bool force, std::stop_token stop);
    // The key this gateway learned for the device over its own registration route, if any.
    std::optional<std::string> localKey(const std::string& deviceID) const;
    std::chrono::steady_clock::time_point now() const;
    void log(PylonLogEntry::Level level, const std::string& message);
    void post(Task task);
    void workerBody(std::stop_token stop);

    const std::shared_ptr<ConfigStore> configStore_;
    const std::shared_ptr<HttpClient> http_;
    const std::function<std::chrono::steady_clock::time_point()> clock_;
    const size_t maxQueuedTasks_;

    mutable std::mutex mutex_;
    std::string serverURL_;                                          // guarded by mutex_
    std::string accessToken_;                                        // guarded by mutex_
    std::vector<RemotePushTarget> cachedTargets_;                    // guarded by mutex_
    std::optional<std::chrono::steady_clock::time_point> lastFetch_; // guarded by mutex_: none = never
    std::map<std::string, PairedPushRegistration> registrations_;    // guarded by mutex_, by device id
    std::function<void(const ZeroKnowledgePushAlert&)> observer_;    // guarded by mutex_
    std::shared_ptr<PairedDeviceKeyStore> pairedKeys_;               // guarded by mutex_
    LogCallback onLog_;                                              // guarded by mutex_

    std::mutex tasksMutex_;
    std::condition_variable_any tasksChanged_;
    std::deque<Task> tasks_; // guarded by tasksMutex_
    bool busy_ = false;      // guarded by tasksMutex_: the worker runs a task
    std::jthread worker_;    // started on the first task; last member, so it stops first
};

} // namespace zerva
