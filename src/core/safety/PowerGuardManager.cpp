/*
 * Turns the sleep setting and the running task count into at most one hold on the machine's sleep.
 * Both setters follow one path: change the fields under the mutex, let syncAssertionLocked() take
 * or release the hold, build a snapshot in the same locked section, then report it once the mutex
 * is free. The methods ending in Locked expect the caller to hold the mutex.
 */
#include "core/safety/PowerGuardManager.hpp"

#include <algorithm>

namespace zerva {

PowerGuardManager::PowerGuardManager(bool preventSleepEnabled, std::shared_ptr<PowerBackend> backend)
    : backend_(std::move(backend)), preventSleepEnabled_(preventSleepEnabled) {}

PowerGuardManager::~PowerGuardManager() {
    std::lock_guard guard(lock_);
    if (hasAssertion_) backend_->releaseAssertion(assertionID_);
}

void PowerGuardManager::setPreventSleepEnabled(bool enabled) {
    HostPowerSnapshot current;
    {
        std::lock_guard guard(lock_);
        preventSleepEnabled_ = enabled;
        syncAssertionLocked();
        current = snapshotLocked();
    }
    report(current);
}

void PowerGuardManager::updateActiveTaskCount(int64_t count, const std::string& reason) {
    HostPowerSnapshot current;
    {
        std::lock_guard guard(lock_);
        activeTaskCount_ = std::max<int64_t>(0, count);
        if (count <= 0)
            activeReason_.clear();
        else
            activeReason_ = reason.empty() ? "正在执行远程 Agent 任务" : reason;
        syncAssertionLocked();
        current = snapshotLocked();
    }
    report(current);
}

HostPowerSnapshot PowerGuardManager::snapshot() {
    std::lock_guard guard(lock_);
    return snapshotLocked();
}

void PowerGuardManager::setOnSnapshotChanged(SnapshotCallback callback) {
    std::lock_guard guard(lock_);
    onSnapshotChanged_ = std::move(callback);
}

// Acts on the difference between what is wanted and hasAssertion_: going from 2 tasks to 5 keeps
// the hold, going to 0 releases it.
void PowerGuardManager::syncAssertionLocked() {
    if (preventSleepEnabled_ && activeTaskCount_ > 0) {
        // A held lock keeps the name it was taken with.
        if (hasAssertion_) return;
        const std::string name = activeReason_.empty() ? "Zerva active agent run" : "Zerva: " + activeReason_;
        // A refusal holds nothing; the next change tries again.
        if (Result<uint32_t> id = backend_->createAssertion(name)) {
            assertionID_ = *id;
            hasAssertion_ = true;
        }
    } else if (hasAssertion_) {
        backend_->releaseAssertion(assertionID_);
        assertionID_ = 0;
        hasAssertion_ = false;
    }
}

HostPowerSnapshot PowerGuardManager::snapshotLocked() {
    const BatteryState battery = backend_->readBatteryState();
    return {battery.percent, battery.isCharging, battery.isPluggedIn, preventSleepEnabled_,
            hasAssertion_,   activeTaskCount_,   activeReason_};
}

void PowerGuardManager::report(const HostPowerSnapshot& current) {
    // The callback may call snapshot() or a setter, which would deadlock on this non-recursive
    // mutex if it were still held. The copy also stays valid when another thread replaces the
    // callback meanwhile.
    SnapshotCallback callback;
    {
        std::lock_guard guard(lock_);
        callback = onSnapshotChanged_;
    }
    if (callback) callback(current);
}

} // namespace zerva
