#include "server/LoopPoller.hpp"

namespace zerva {

bool LoopPoller::Budget::take() {
    size_t left = left_.load(std::memory_order_relaxed);
    while (left > 0)
        if (left_.compare_exchange_weak(left, left - 1, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    return false;
}

void LoopPoller::Budget::giveBack() {
    left_.fetch_add(1, std::memory_order_release);
}

void LoopPoller::run() {
    while (!io_.stopped()) {
        io_.run_one(); // blocks until a handler ran or the context stopped
        if (messageSeen_) pollWhileMessagesCome();
    }
}

void LoopPoller::pollWhileMessagesCome() {
    messageSeen_ = false;
    if (window_.count() <= 0 || !budget_.take()) return;
    using Clock = std::chrono::steady_clock;
    Clock::time_point until = Clock::now() + window_;
    // Each empty poll is one epoll_wait that does not sleep, so the scheduler may still run others here.
    while (!io_.stopped()) {
        io_.poll();
        const Clock::time_point now = Clock::now();
        if (messageSeen_) {
            messageSeen_ = false;
            until = now + window_;
        } else if (now >= until) {
            break;
        }
    }
    budget_.giveBack();
}

} // namespace zerva
