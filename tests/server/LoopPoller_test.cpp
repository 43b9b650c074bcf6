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

// Waits until the loop holds the budget's one share, telling it of a message again whenever the share is
// free (the test may have held it when the loop asked).
bool pollerHoldsTheShare(asio::io_context& io, LoopPoller& poller, LoopPoller::Budget& budget) {
    return eventually([&] {
        if (!budget.take()) return true;
        budget.giveBack();
        asio::post(io, [&poller] { poller.noteMessage(); });
        return false;
    });
}

TEST(LoopPoller, BudgetGivesOutAtMostItsShares) {
    LoopPoller::Budget budget(2);
    EXPECT_TRUE(budget.take());
    EXPECT_TRUE(budget.take());
    EXPECT_FALSE(budget.take());
    budget.giveBack();
    EXPECT_TRUE(budget.take());
    EXPECT_FALSE(budget.take());
}

TEST(LoopPoller, RunsPostedHandlersUntilStopped) {
    asio::io_context io(1);
    auto work = asio::make_work_guard(io);
    LoopPoller::Budget budget(1);
    LoopPoller poller(io, budget, 0us);
    auto done = std::async(std::launch::async, [&] { poller.run(); });
    std::promise<std::thread::id> ranOn;
    asio::post(io, [&] { ranOn.set_value(std::this_thread::get_id()); });
    auto ran = ranOn.get_future();
    ASSERT_EQ(ran.wait_for(5s), std::future_status::ready);
    EXPECT_NE(ran.get(), std::this_thread::get_id());
    io.stop();
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(budget.take()); // a loop without a window never takes a share
}

TEST(LoopPoller, HoldsAShareWhilePollingAfterAMessageAndGivesItBackWhenStopped) {
    asio::io_context io(1);
    auto work = asio::make_work_guard(io);
    LoopPoller::Budget budget(1);
    LoopPoller poller(io, budget, 60s); // polls for the whole test once a message came
    auto done = std::async(std::launch::async, [&] { poller.run(); });
    EXPECT_TRUE(pollerHoldsTheShare(io, poller, budget));
    std::promise<void> ran;
    asio::post(io, [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready); // handlers still run while polling
    io.stop();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(budget.take());
}

TEST(LoopPoller, BlocksAgainOnceTheWindowPassesWithoutAMessage) {
    asio::io_context io(1);
    auto work = asio::make_work_guard(io);
    LoopPoller::Budget budget(1);
    LoopPoller poller(io, budget, 200ms);
    auto done = std::async(std::launch::async, [&] { poller.run(); });
    EXPECT_TRUE(pollerHoldsTheShare(io, poller, budget));
    EXPECT_TRUE(eventually([&] { return budget.take(); })); // given back once the window passed
    io.stop();
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

} // namespace
} // namespace zerva::testing
