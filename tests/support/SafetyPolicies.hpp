#pragma once
// Driver and adapter tests check their agent's own texts and timing: the safety guard, tested on its own,
// stays out of their way (no pause between turns, no queue, no rewritten failure texts).
#include "core/safety/SafetyPolicy.hpp"

namespace zerva {

inline SafetyPolicy unguardedPolicy() {
    SafetyPolicy policy;
    policy.enabled = false;
    return policy;
}

} // namespace zerva
