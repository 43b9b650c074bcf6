#pragma once
// Push notifications to the paired phones through the cloud service. Stand-in until the cloud push
// transport is built: it keeps the credentials it is configured with and the phones' push identities in
// memory, sends nothing, and answers every registration and test as not signed in ("Zerva 尚未登录云账号").
// Thread rule: any thread; one mutex guards the credentials, the identities and the test observer.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zerva {

class ConfigStore;
class PairedDeviceKeyStore;

// A notification the router asks for.
struct ZeroKnowledgePushAlert {
    enum class Category { approval, question, alert, completed };

    Category category = Category::alert;
    std::string title, subtitle, body;
    std::string pylonID, machineName, agentID, sessionID, requestID;
    std::string createdAt;

    // "PYLON_APPROVAL", "PYLON_QUESTION", "PYLON_ALERT", "PYLON_COMPLETED".
    static std::string_view rawValue(Category category);
    bool operator==(const ZeroKnowledgePushAlert&) const = default;
};

class ZeroKnowledgePushDispatcher {
public:
    explicit ZeroKnowledgePushDispatcher(std::shared_ptr<ConfigStore> configStore);
    ZeroKnowledgePushDispatcher(const ZeroKnowledgePushDispatcher&) = delete;
    ZeroKnowledgePushDispatcher& operator=(const ZeroKnowledgePushDispatcher&) = delete;

    // Keeps the server URL and the token, both trimmed.
    void configure(const std::string& serverURL, const std::string& accessToken);
    bool isConfigured() const;
    // Fire and forget. No push transport exists yet, so the alert is dropped (after the observer saw it).
    void dispatchAsync(const ZeroKnowledgePushAlert& alert);

    struct RegistrationResult {
        bool ok = false;
        std::string message;
    };
    // Where registrations put the phone's key for the relay's sender check. Only this registration path
    // (reached over authenticated routes) records keys; identities the cloud offers never do.
    void setPairedDeviceKeyStore(std::shared_ptr<PairedDeviceKeyStore> store);

    // Keeps the identity (device id lower-cased, an empty platform taken as "iOS") and would upload it
    // with cloud credentials; answers (false, "缺少 device_id 或 e2ee_pub_key") when either is empty,
    // else (false, "Zerva 尚未登录云账号"). Blocks no longer than the upload would.
    RegistrationResult registerPairedDevicePushToken(const std::string& deviceID, const std::string& platform,
                                                     const std::string& apnsToken,
                                                     const std::string& liveActivityToken,
                                                     bool clearLiveActivityToken,
                                                     const std::string& e2eePublicKey, bool sandbox);

    struct TestPushResult {
        bool ok = false;
        int64_t delivered = 0;
        std::string detail;
    };
    // Nothing can be delivered yet: (false, 0, "Zerva 尚未登录云账号").
    TestPushResult sendTestPush();

    // Test seam: called (without the lock) with every alert handed to dispatchAsync.
    void setDispatchObserverForTesting(std::function<void(const ZeroKnowledgePushAlert&)> observer);

private:
    struct PushIdentity {
        std::string platform, apnsToken, liveActivityToken, e2eePublicKey;
        bool sandbox = false;
    };

    std::shared_ptr<ConfigStore> configStore_;
    mutable std::mutex mutex_;
    std::string serverURL_;                                       // guarded by mutex_
    std::string accessToken_;                                     // guarded by mutex_
    std::map<std::string, PushIdentity> identities_;              // guarded by mutex_, by device id
    std::function<void(const ZeroKnowledgePushAlert&)> observer_; // guarded by mutex_
    std::shared_ptr<PairedDeviceKeyStore> pairedKeys_;            // guarded by mutex_
};

} // namespace zerva
