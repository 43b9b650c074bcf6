#include "core/net/EnvelopeReplayCache.hpp"

namespace zerva {

bool EnvelopeReplayCache::insertIfNew(const std::string& ephemeralPub) {
    std::lock_guard lock(mutex_);
    if (!seen_.insert(ephemeralPub).second) return false;
    order_.push_back(ephemeralPub);
    if (order_.size() > capacity_) {
        seen_.erase(order_.front());
        order_.pop_front();
    }
    return true;
}

} // namespace zerva
