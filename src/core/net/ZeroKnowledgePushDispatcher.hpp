#pragma once
// Push notifications to the paired phones through the cloud service. For now it only keeps the
// credentials it is configured with: no notification is sent and nothing is logged.
// Thread rule: any thread; one mutex guards the credentials.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zerva {

class ConfigStore;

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
    // Fire and forget. No push transport exists yet, so the alert is dropped.
    void dispatchAsync(const ZeroKnowledgePushAlert& alert);

private:
    std::shared_ptr<ConfigStore> configStore_;
    mutable std::mutex mutex_;
    std::string serverURL_;   // guarded by mutex_
    std::string accessToken_; // guarded by mutex_
};

} // namespace zerva
