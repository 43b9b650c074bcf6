#pragma once
// Catches SIGINT, SIGTERM and SIGHUP from construction on, so that one arriving early waits for wait()
// instead of ending the process; the signals are handled, never ignored, so child processes start with the
// default action. Destroying the object restores the default action, unless wait() has returned: then the
// handlers stay until the process ends, so a second signal during shutdown changes nothing.
// Thread rule: construct, wait and destroy on one thread; the signals may arrive on any thread.
#include <chrono>
#include <memory>
#include <optional>

namespace zerva {

class TerminationSignals {
public:
    TerminationSignals();
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Blocks until the first of them (possibly one caught before the call) and returns its number.
    // Later signals are caught and dropped.
    int wait();
    // Waits at most `limit` for a signal; its number, or none when none came. A signal it returns is used up.
    std::optional<int> waitFor(std::chrono::milliseconds limit);

private:
    struct State;
    std::unique_ptr<State> state_;
    bool received_ = false;
};

} // namespace zerva
