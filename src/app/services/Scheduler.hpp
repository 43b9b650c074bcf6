#pragma once
// Delayed main-thread work behind an interface, so presenters with timed resets (the copied-link notice,
// a sheet's follow-up after it closed) are tested by advancing a clock instead of sleeping.
#include <QObject>
#include <functional>
#include <memory>

namespace zerva {

class Scheduler {
public:
    virtual ~Scheduler() = default;
    // Runs `work` on `context`'s thread `ms` milliseconds from now, unless `context` is destroyed first.
    virtual void after(int ms, QObject* context, std::function<void()> work) = 0;
};

// QTimer::singleShot underneath.
std::shared_ptr<Scheduler> makeQtScheduler();

} // namespace zerva
