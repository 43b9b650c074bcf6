/*
 * Delays work with QTimer::singleShot, passing `context` as the receiver so that its destruction
 * cancels the pending call.
 */
#include "app/services/Scheduler.hpp"

#include <QTimer>

namespace zerva {
namespace {

class QtScheduler final : public Scheduler {
public:
    void after(int ms, QObject* context, std::function<void()> work) override {
        QTimer::singleShot(ms, context, std::move(work));
    }
};

} // namespace

std::shared_ptr<Scheduler> makeQtScheduler() {
    return std::make_shared<QtScheduler>();
}

} // namespace zerva
