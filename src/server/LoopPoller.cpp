#include "server/LoopPoller.hpp"

#include <thread>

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
    // An empty poll is one epoll_wait that does not sleep; the yield after it lets whatever else is ready on
    // this processor (the peer itself, another loop) run first, so polling only takes time nobody wants.
    while (!io_.stopped()) {
        const size_t ran = io_.poll();
        const Clock::time_point now = Clock::now();
        if (messageSeen_) {
            messageSeen_ = false;
            until = now + window_;
        } else if (now >= until) {
            break;
        }
        if (ran == 0) std::this_thread::yield();
    }
    budget_.giveBack();
}

} // namespace zerva
