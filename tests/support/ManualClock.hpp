#pragma once
// A clock that moves only when the test says so. Sleepers block until the clock reaches their deadline
// or their stop is asked; the test sees who sleeps (their deadlines) and waits until they settle, so it
// can move time on exactly when a background thread is parked.
#include "core/safety/SafetyClock.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace zerva::testing {

class ManualClock : public SafetyClock {
public:
    Timestamp now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    bool sleepUntil(Timestamp until, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        sleepers_.push_back(until);
        changed_.notify_all();
        const bool reached = changed_.wait(lock, stop, [&] { return now_ >= until; });
        sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), until));
        changed_.notify_all();
        return reached && !stop.stop_requested();
    }

    void advance(Timestamp::duration by) {
        std::lock_guard lock(mutex_);
        now_ += by;
        changed_.notify_all();
    }

    // The deadlines of everyone asleep, as offsets from now, sorted.
    std::vector<Timestamp::duration> sleeping() {
        std::lock_guard lock(mutex_);
        return offsetsLocked();
    }

    // Waits (in real time, bounded) until the sleepers' offsets from now are exactly `expected`.
    bool waitForSleepers(std::vector<Timestamp::duration> expected,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::sort(expected.begin(), expected.end());
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return offsetsLocked() == expected; });
    }

private:
    std::vector<Timestamp::duration> offsetsLocked() const {
        std::vector<Timestamp::duration> offsets;
        for (Timestamp deadline : sleepers_)
            offsets.push_back(deadline - now_);
        std::sort(offsets.begin(), offsets.end());
        return offsets;
    }

    std::mutex mutex_;
    std::condition_variable_any changed_;
    Timestamp now_ = Dates::fromUnixSeconds(1'800'000'000);
    std::vector<Timestamp> sleepers_;
};

} // namespace zerva::testing
