// The runner of the routes' blocking work: off the caller's thread, bounded, stopped by the client leaving
// and by its own end.
#include "core/router/DeferredWorkRunner.hpp"
#include "support/DeferredAnswer.hpp"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace zerva;
using namespace zerva::testing;

namespace {

using namespace std::chrono_literals;

HTTPResponseKind plain(int status, std::string body = "") {
    return HTTPResponseKind::buffered(status, "", {}, std::move(body));
}

int statusOf(HTTPResponseKind answer) {
    HTTPResponseKind settled = settledAnswer(std::move(answer));
    return settled.asBuffered() ? settled.asBuffered()->status : -1;
}

// A gate jobs wait at (bounded, and also released by their stop token).
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // True when the gate opened, false when stopped or after 20 s.
    bool pass(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        return changed_.wait_for(lock, stop, 20s, [this] { return open_; });
    }
    bool waitForWaiting(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return waiting_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool open_ = false; // guarded by mutex_
    int waiting_ = 0;   // guarded by mutex_
};

TEST(DeferredWorkRunner, AnswersLaterFromAThreadOfItsOwn) {
    DeferredWorkRunner runner({});
    const auto caller = std::this_thread::get_id();
    HTTPResponseKind answer = runner.run([caller](std::stop_token) {
        return plain(std::this_thread::get_id() == caller ? 500 : 200, "done");
    });
    ASSERT_NE(answer.asDeferred(), nullptr);
    HTTPResponseKind settled = settledAnswer(std::move(answer));
    ASSERT_NE(settled.asBuffered(), nullptr);
    EXPECT_EQ(settled.asBuffered()->status, 200);
    EXPECT_EQ(settled.asBuffered()->body, "done");
}

TEST(DeferredWorkRunner, RunsAtMostItsThreadsAndRefusesPastItsQueue) {
    Gate gate;
    DeferredWorkRunner runner({.threads = 2, .queued = 1});
    std::atomic<int> running{0}, most{0};
    auto work = [&](std::stop_token stop) {
        int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        bool passed = gate.pass(stop);
        --running;
        return plain(passed ? 200 : 504);
    };
    HTTPResponseKind first = runner.run(work), second = runner.run(work);
    ASSERT_TRUE(gate.waitForWaiting(2));
    HTTPResponseKind third = runner.run(work);  // waits for a thread
    EXPECT_EQ(statusOf(runner.run(work)), 503); // the queue is full: refused at once
    gate.open();
    EXPECT_EQ(statusOf(std::move(first)), 200);
    EXPECT_EQ(statusOf(std::move(second)), 200);
    EXPECT_EQ(statusOf(std::move(third)), 200);
    EXPECT_EQ(most.load(), 2);
}

TEST(DeferredWorkRunner, AClientLeavingStopsItsJobOnly) {
    // The gate outlives the runner, whose threads may still be leaving it.
    Gate gate;
    DeferredWorkRunner runner({});
    HTTPResponseKind left =
        runner.run([&](std::stop_token stop) { return plain(gate.pass(stop) ? 200 : 499); });
    HTTPResponseKind stays =
        runner.run([&](std::stop_token stop) { return plain(gate.pass(stop) ? 200 : 499); });
    ASSERT_TRUE(gate.waitForWaiting(2));
    // The job ends at once although the gate stays shut; its answer goes nowhere.
    std::atomic<bool> answered{false};
    left.asDeferred()->reply->onReady([&](HTTPResponseKind) { answered = true; });
    left.asDeferred()->reply->cancel();
    gate.open();
    EXPECT_EQ(statusOf(std::move(stays)), 200);
    EXPECT_FALSE(answered.load());
}

TEST(DeferredWorkRunner, AJobWhoseClientLeftWhileWaitingNeverRuns) {
    Gate gate;
    DeferredWorkRunner runner({.threads = 1, .queued = 4});
    std::atomic<int> runs{0};
    HTTPResponseKind busy =
        runner.run([&](std::stop_token stop) { return plain(gate.pass(stop) ? 200 : 504); });
    ASSERT_TRUE(gate.waitForWaiting(1));
    HTTPResponseKind gone = runner.run([&](std::stop_token) {
        ++runs;
        return plain(200);
    });
    gone.asDeferred()->reply->cancel();
    HTTPResponseKind after = runner.run([&](std::stop_token) { return plain(201); });
    gate.open();
    EXPECT_EQ(statusOf(std::move(busy)), 200);
    EXPECT_EQ(statusOf(std::move(after)), 201);
    EXPECT_EQ(runs.load(), 0);
}

TEST(DeferredWorkRunner, StoppingEndsRunningJobsAndAnswersWaitingOnes) {
    auto runner = std::make_unique<DeferredWorkRunner>(DeferredWorkRunner::Limits{.threads = 1, .queued = 4});
    Gate gate; // never opened: only the runner's end releases the job
    HTTPResponseKind running =
        runner->run([&](std::stop_token stop) { return plain(gate.pass(stop) ? 200 : 503); });
    ASSERT_TRUE(gate.waitForWaiting(1));
    HTTPResponseKind waiting = runner->run([](std::stop_token) { return plain(200); });
    const auto started = std::chrono::steady_clock::now();
    runner.reset(); // joins
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(statusOf(std::move(running)), 503);
    EXPECT_EQ(statusOf(std::move(waiting)), 500); // dropped unanswered
}

} // namespace
