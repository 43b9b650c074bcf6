#include "core/net/ZeroKnowledgePushDispatcher.hpp"

#include "core/net/PairedDeviceKeyStore.hpp"
#include "platform/Text.hpp"

namespace zerva {

std::string_view ZeroKnowledgePushAlert::rawValue(Category category) {
    switch (category) {
    case Category::approval:
        return "PYLON_APPROVAL";
    case Category::question:
        return "PYLON_QUESTION";
    case Category::alert:
        return "PYLON_ALERT";
    case Category::completed:
        return "PYLON_COMPLETED";
    }
    return "PYLON_ALERT";
}

ZeroKnowledgePushDispatcher::ZeroKnowledgePushDispatcher(std::shared_ptr<ConfigStore> configStore)
    : configStore_(std::move(configStore)) {}

void ZeroKnowledgePushDispatcher::configure(const std::string& serverURL, const std::string& accessToken) {
    std::lock_guard lock(mutex_);
    serverURL_ = Text::trim(serverURL);
    accessToken_ = Text::trim(accessToken);
}

bool ZeroKnowledgePushDispatcher::isConfigured() const {
    std::lock_guard lock(mutex_);
    return !serverURL_.empty() && !accessToken_.empty();
}

namespace {
constexpr const char* kNotSignedIn = "Zerva 尚未登录云账号";
}

void ZeroKnowledgePushDispatcher::dispatchAsync(const ZeroKnowledgePushAlert& alert) {
    std::function<void(const ZeroKnowledgePushAlert&)> observer;
    {
        std::lock_guard lock(mutex_);
        observer = observer_;
    }
    if (observer) observer(alert);
}

void ZeroKnowledgePushDispatcher::setPairedDeviceKeyStore(std::shared_ptr<PairedDeviceKeyStore> store) {
    std::lock_guard lock(mutex_);
    pairedKeys_ = std::move(store);
}

ZeroKnowledgePushDispatcher::RegistrationResult ZeroKnowledgePushDispatcher::registerPairedDevicePushToken(
    const std::string& deviceID, const std::string& platform, const std::string& apnsToken,
    const std::string& liveActivityToken, bool clearLiveActivityToken, const std::string& e2eePublicKey,
    bool sandbox) {
    const std::string device = Text::lowercase(Text::trim(deviceID));
    const std::string key = Text::trim(e2eePublicKey);
    if (device.empty() || key.empty()) return {false, "缺少 device_id 或 e2ee_pub_key"};
    std::shared_ptr<PairedDeviceKeyStore> pairedKeys;
    {
        std::lock_guard lock(mutex_);
        pairedKeys = pairedKeys_;
    }
    // A key that is not a valid X25519 key is simply not paired; the registration itself still stands.
    if (pairedKeys) (void)pairedKeys->record(device, key);
    std::lock_guard lock(mutex_);
    PushIdentity& identity = identities_[device];
    identity.platform = Text::trim(platform).empty() ? "iOS" : Text::trim(platform);
    identity.apnsToken = apnsToken;
    if (clearLiveActivityToken)
        identity.liveActivityToken.clear();
    else if (!liveActivityToken.empty())
        identity.liveActivityToken = liveActivityToken;
    identity.e2eePublicKey = key;
    identity.sandbox = sandbox;
    return {false, kNotSignedIn};
}

ZeroKnowledgePushDispatcher::TestPushResult ZeroKnowledgePushDispatcher::sendTestPush() {
    return {false, 0, kNotSignedIn};
}

void ZeroKnowledgePushDispatcher::setDispatchObserverForTesting(
    std::function<void(const ZeroKnowledgePushAlert&)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

} // namespace zerva
