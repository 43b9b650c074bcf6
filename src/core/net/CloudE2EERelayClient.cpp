#include "core/net/CloudE2EERelayClient.hpp"

namespace zerva {

CloudE2EERelayClient::CloudE2EERelayClient(std::shared_ptr<GatewayRouter> router,
                                           std::shared_ptr<ConfigStore> configStore)
    : router_(std::move(router)), configStore_(std::move(configStore)) {}

void CloudE2EERelayClient::setOnLog(LogCallback onLog) {
    std::lock_guard lock(mutex_);
    onLog_ = std::move(onLog);
}

void CloudE2EERelayClient::start(const std::string&, const std::string&) {}

void CloudE2EERelayClient::stop() {}

} // namespace zerva
