#include "core/net/ZeroKnowledgePushDispatcher.hpp"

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

void ZeroKnowledgePushDispatcher::dispatchAsync(const ZeroKnowledgePushAlert&) {}

} // namespace zerva
