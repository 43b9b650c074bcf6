#pragma once
// Keeps the machine out of idle sleep while agent tasks run, when the user allows it, and reports the
// battery. Only the desktop app builds one; the daemon has none. Thread rule: one mutex guards every field
// and is held across the back end's calls, so concurrent setters take or release the hold once per
// change; `onSnapshotChanged` runs after the mutex is left, on the caller's thread.
#include "core/safety/HostPowerSnapshot.hpp"
#include "core/safety/PowerBackend.hpp"

#include <functional>
#include <memory>
#include <mutex>

namespace zerva {

class PowerGuardManager {
public:
    using SnapshotCallback = std::function<void(const HostPowerSnapshot&)>;

    // Holds nothing and asks the system nothing until a setter runs.
    explicit PowerGuardManager(bool preventSleepEnabled,
                               std::shared_ptr<PowerBackend> backend = makeSystemPowerBackend());
    // Releases a held lock.
    ~PowerGuardManager();
    PowerGuardManager(const PowerGuardManager&) = delete;
    PowerGuardManager& operator=(const PowerGuardManager&) = delete;

    void setPreventSleepEnabled(bool enabled);
    // `count` running tasks (below 0 counts as 0) and why; an empty reason while tasks run becomes
    // "正在执行远程 Agent 任务".
    void updateActiveTaskCount(int64_t count, const std::string& reason);
    // With a fresh battery reading; reports nothing.
    HostPowerSnapshot snapshot();
    void setOnSnapshotChanged(SnapshotCallback callback);

private:
    void syncAssertionLocked();
    HostPowerSnapshot snapshotLocked();
    void report(const HostPowerSnapshot& snapshot);

    const std::shared_ptr<PowerBackend> backend_;
    std::mutex lock_; // guards every field below
    bool preventSleepEnabled_;
    int64_t activeTaskCount_ = 0;
    std::string activeReason_;
    uint32_t assertionID_ = 0;
    bool hasAssertion_ = false;
    SnapshotCallback onSnapshotChanged_;
};

} // namespace zerva
