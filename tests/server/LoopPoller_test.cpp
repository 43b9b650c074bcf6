// The event loop runner: the polling budget, handlers run as by io_context::run, and a loop that saw a
// message holding a share of the budget only while it polls.
#include "server/LoopPoller.hpp"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace zerva::testing {
namespace {

using namespace std::chrono_literals;

// Waits up to five seconds for `condition`; true when it came.
template <typename Condition> bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// One loop with a budget of one share, run on a thread of its own from construction until stop() or the
// end of the test.
class RunningLoop {
public:
    explicit RunningLoop(std::chrono::microseconds window)
        : work(asio::make_work_guard(io)), poller(io, budget, window),
          done_(std::async(std::launch::async, [this] { poller.run(); })) {}
    ~RunningLoop() { stop(); }

    // True when run() returned within five seconds of the stop.
    bool stop() {
        io.stop();
        return done_.wait_for(5s) == std::future_status::ready;
    }
    // Waits until the loop holds the one share, telling it of a message again whenever the share is free
    // (the test may have held it when the loop asked).
    bool holdsTheShare() {
        return eventually([&] {
            if (!budget.take()) return true;
            budget.giveBack();
            asio::post(io, [this] { poller.noteMessage(); });
            return false;
        });
    }

    asio::io_context io{1};
    LoopPoller::Budget budget{1};
    asio::executor_work_guard<asio::io_context::executor_type> work; // keeps run() waiting for handlers
    LoopPoller poller;

private:
    std::future<void> done_;
};

TEST(LoopPoller, BudgetGivesOutAtMostItsShares) {
    LoopPoller::Budget budget(2);
    EXPECT_TRUE(budget.take());
    EXPECT_TRUE(budget.take());
    EXPECT_FALSE(budget.take());
    budget.giveBack();
    EXPECT_TRUE(budget.take());
    EXPECT_FALSE(budget.take());
}

TEST(LoopPoller, RunsPostedHandlersOnItsThreadUntilStopped) {
    RunningLoop loop(0us);
    std::promise<std::thread::id> ranOn;
    asio::post(loop.io, [&] { ranOn.set_value(std::this_thread::get_id()); });
    auto ran = ranOn.get_future();
    ASSERT_EQ(ran.wait_for(5s), std::future_status::ready);
    EXPECT_NE(ran.get(), std::this_thread::get_id());
    EXPECT_TRUE(loop.stop());
    EXPECT_TRUE(loop.budget.take()); // a loop without a window never takes a share
}

TEST(LoopPoller, HoldsAShareWhilePollingAfterAMessageAndGivesItBackWhenStopped) {
    RunningLoop loop(60s); // polls for the whole test once a message came
    EXPECT_TRUE(loop.holdsTheShare());
    std::promise<void> ran;
    asio::post(loop.io, [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready); // handlers still run while polling
    ASSERT_TRUE(loop.stop());
    EXPECT_TRUE(loop.budget.take());
}

TEST(LoopPoller, BlocksAgainOnceTheWindowPassesWithoutAMessage) {
    RunningLoop loop(200ms);
    EXPECT_TRUE(loop.holdsTheShare());
    EXPECT_TRUE(eventually([&] { return loop.budget.take(); })); // given back once the window passed
    EXPECT_TRUE(loop.stop());
}

} // namespace
} // namespace zerva::testing
