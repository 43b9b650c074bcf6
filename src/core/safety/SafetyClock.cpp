#include "core/safety/SafetyClock.hpp"

#include <condition_variable>
#include <mutex>

namespace zerva {

namespace {

class SystemSafetyClock : public SafetyClock {
public:
    Timestamp now() override { return Dates::now(); }

    bool sleepUntil(Timestamp until, std::stop_token stop) override {
        // Measured on the steady clock so that a wall-clock step neither stretches nor skips the pause.
        const auto left = until - now();
        if (left <= Timestamp::duration::zero()) return !stop.stop_requested();
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        wake.wait_for(lock, stop, left, [] { return false; });
        return !stop.stop_requested();
    }
};

} // namespace

std::shared_ptr<SafetyClock> makeSystemSafetyClock() {
    return std::make_shared<SystemSafetyClock>();
}

} // namespace zerva
