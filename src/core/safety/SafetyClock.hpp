#pragma once
// The time source of the safety guard: wall-clock instants and a cancellable sleep. Tests put a clock of
// their own here so that spacing, caps and cooldowns are checked without waiting.
// Thread rule: implementations are safe to call from any thread.
#include "platform/Dates.hpp"

#include <memory>
#include <stop_token>

namespace zerva {

class SafetyClock {
public:
    virtual ~SafetyClock() = default;
    virtual Timestamp now() = 0;
    // Blocks until `until` (at once when it has passed). False when `stop` was requested first.
    virtual bool sleepUntil(Timestamp until, std::stop_token stop) = 0;
};

// The system clock; sleeps wake early on a stop request.
std::shared_ptr<SafetyClock> makeSystemSafetyClock();

} // namespace zerva
