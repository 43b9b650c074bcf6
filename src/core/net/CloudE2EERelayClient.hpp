#pragma once
// The end-to-end encrypted cloud relay that carries phone traffic into the router. For now it carries
// nothing: start() and stop() open no connection and log nothing, and isRunning() stays false, so a
// gateway with a cloud token still serves the local network only.
// Thread rule: any thread.
#include "core/models/PylonLogEntry.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace zerva {

class ConfigStore;
class GatewayRouter;

class CloudE2EERelayClient {
public:
    CloudE2EERelayClient(std::shared_ptr<GatewayRouter> router, std::shared_ptr<ConfigStore> configStore);
    CloudE2EERelayClient(const CloudE2EERelayClient&) = delete;
    CloudE2EERelayClient& operator=(const CloudE2EERelayClient&) = delete;

    void setOnLog(LogCallback onLog);
    // Returns at once. No relay transport exists yet, so nothing starts.
    void start(const std::string& serverURL, const std::string& accessToken);
    void stop();
    bool isRunning() const { return false; }

private:
    std::shared_ptr<GatewayRouter> router_;
    std::shared_ptr<ConfigStore> configStore_;
    std::mutex mutex_;
    LogCallback onLog_; // guarded by mutex_
};

} // namespace zerva
