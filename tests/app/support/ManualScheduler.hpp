#pragma once
// A scheduler driven by the test: work runs when the test advances its clock past the work's time.
#include "app/services/Scheduler.hpp"

#include <QPointer>
#include <vector>

namespace zerva::test {

class ManualScheduler final : public Scheduler {
public:
    void after(int ms, QObject* context, std::function<void()> work) override {
        pending_.push_back({now_ + ms, QPointer<QObject>(context), std::move(work)});
    }
    // Moves the clock forward and runs what fell due, in time order.
    void advance(int ms) {
        const int until = now_ + ms;
        for (;;) {
            auto next = pending_.end();
            for (auto it = pending_.begin(); it != pending_.end(); ++it) {
                if (it->at <= until && (next == pending_.end() || it->at < next->at)) next = it;
            }
            if (next == pending_.end()) break;
            Item item = std::move(*next);
            pending_.erase(next);
            now_ = item.at;
            if (item.context) item.work();
        }
        now_ = until;
    }
    std::size_t pendingCount() const { return pending_.size(); }

private:
    struct Item {
        int at;
        QPointer<QObject> context;
        std::function<void()> work;
    };
    int now_ = 0;
    std::vector<Item> pending_;
};

} // namespace zerva::test
