#include "core/daemon/TerminationSignals.hpp"

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>

namespace zerva {

struct TerminationSignals::State {
    asio::io_context io;
    asio::signal_set signals{io, SIGINT, SIGTERM};
};

TerminationSignals::TerminationSignals() : state_(std::make_unique<State>()) {}

TerminationSignals::~TerminationSignals() {
    // The process is shutting down: keep catching until it ends (deliberately never freed).
    if (received_) (void)state_.release();
}

int TerminationSignals::wait() {
    int received = 0;
    state_->signals.async_wait([&](const asio::error_code& error, int number) {
        if (!error) received = number;
    });
    state_->io.restart();
    state_->io.run();
    received_ = true;
    // Further signals are queued by the set and never delivered, so they change nothing.
    return received;
}

} // namespace zerva
