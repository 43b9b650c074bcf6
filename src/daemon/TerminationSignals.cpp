#include "daemon/TerminationSignals.hpp"

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <utility>

namespace zerva {

struct TerminationSignals::State {
    asio::io_context io;
    // SIGHUP too: a closed terminal stops the gateway as SIGTERM does, its agents with it.
    asio::signal_set signals{io, SIGINT, SIGTERM, SIGHUP};
    bool armed = false; // guarded by the one thread that waits
    int received = 0;

    void arm() {
        if (armed) return;
        armed = true;
        signals.async_wait([this](const asio::error_code& error, int number) {
            armed = false;
            if (!error) received = number;
        });
    }
};

TerminationSignals::TerminationSignals() : state_(std::make_unique<State>()) {}

TerminationSignals::~TerminationSignals() {
    // The process is shutting down: keep catching until it ends (deliberately never freed).
    if (received_) (void)state_.release();
}

int TerminationSignals::wait() {
    state_->arm();
    state_->io.restart();
    while (state_->received == 0 && state_->io.run_one() > 0) {
    }
    received_ = true;
    // Further signals are queued by the set and never delivered, so they change nothing.
    return std::exchange(state_->received, 0);
}

std::optional<int> TerminationSignals::waitFor(std::chrono::milliseconds limit) {
    state_->arm();
    state_->io.restart();
    state_->io.run_for(limit);
    if (state_->received == 0) return std::nullopt;
    return std::exchange(state_->received, 0);
}

} // namespace zerva
