#pragma once
// Collects the events of agent turns from whatever thread reports them, with bounded waits.
// Pass it by std::ref as a turn's event callback.
#include "core/adapters/AgentTurnEvent.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace zerva::testing {

class TurnEventRecorder {
public:
    // Notifies under the lock: a test may destroy the recorder as soon as its wait returns, which it cannot
    // do before this call has let go of the mutex, and then nothing of the recorder is touched any more.
    void operator()(const AgentTurnEvent& e) {
        std::lock_guard lock(mutex_);
        events_.push_back(e);
        cv_.notify_all();
    }
    // False when `test` did not hold within 20 s.
    bool waitFor(const std::function<bool(const std::vector<AgentTurnEvent>&)>& test) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return test(events_); });
    }
    bool waitForTerminal(size_t count = 1) {
        return waitFor([count](const std::vector<AgentTurnEvent>& events) {
            return std::count_if(events.begin(), events.end(), [](const AgentTurnEvent& e) {
                       return e.isTerminal();
                   }) >= static_cast<long>(count);
        });
    }
    std::vector<AgentTurnEvent> all() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<AgentTurnEvent> events_;
};

} // namespace zerva::testing
