// The runner and its safety guard: every turn takes a slot of its account, a refusal is the turn's failure,
// a failure text is classified, and a turn interrupted while it queues ends quietly.
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "support/TempHome.hpp"
#include "support/TurnEventRecorder.hpp"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>

namespace zerva {
namespace {

using E = AgentTurnEvent;
using namespace std::chrono_literals;

// Runs a real coordinator and guard with a driver whose behaviour is the test's script. A test
// sets the script and policy, starts a turn and waits on its recorder for events, or on a bucket
// row for slot changes. Turns run on other threads, so a script must be set before the turn that
// uses it starts.
class CoordinatorSafetyTest : public ::testing::Test {
protected:
    using Script = std::function<void(AgentTurn&)>;
    class Driver : public AgentDriver {
    public:
        Driver(CoordinatorSafetyTest& test) : test_(test) {}
        void run(AgentTurn& turn) override {
            // Counted before the script runs, so a turn whose script throws still counts, and zero
            // means that no driver was entered.
            ++test_.driverRuns;
            test_.script(turn);
        }

    private:
        // A reference into the fixture, which must therefore outlive each running turn.
        CoordinatorSafetyTest& test_;
    };

    CoordinatorSafetyTest() {
        AgentExecutionCoordinator::Dependencies deps;
        // The mode is ignored, so every agent kind runs the same script; the kind still decides
        // which account bucket the turn uses.
        deps.makeDriver = [this](AgentAdapterMode) { return std::make_unique<Driver>(*this); };
        deps.manifestsDirectory = home.path() / "manifests";
        coordinator = AgentExecutionCoordinator::make(std::move(deps));
        guard().setOnStatusChanged([this] {
            // Taking the mutex before notifying closes the gap between a waiter's test of the row
            // and its sleep. Without it a change in that gap could go unnoticed until the timeout.
            std::lock_guard lock(mutex);
            changed.notify_all();
        });
    }
    // Shut down while the script, the counter and the mutex still exist, since running turns and
    // the status callback use them.
    ~CoordinatorSafetyTest() override { coordinator->shutdown(); }

    ProviderSafetyGuard& guard() { return coordinator->safetyGuard(); }
    // The enum value is the index, so the snapshot must list its rows in the order of the enum.
    BucketStatus row(AccountBucket bucket) { return guard().snapshot()[static_cast<size_t>(bucket)]; }
    // Returns false after ten seconds without a match. The test reads a snapshot while holding the
    // fixture's mutex, which the status callback also takes. The guard must therefore not run that
    // callback under a lock that snapshot() needs, or the two threads could block each other.
    bool waitForRow(AccountBucket bucket, const std::function<bool(const BucketStatus&)>& test) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return test(row(bucket)); });
    }
    void start(const std::string& sessionID, AgentKind kind, testing::TurnEventRecorder& events) {
        PylonSession session;
        session.id = sessionID;
        session.cwd = home.path().string();
        AgentProfile agent("agent-" + std::string(rawValue(kind)), kind);
        // std::ref passes the recorder itself rather than a copy, so it must live until the turn
        // has sent its last event. The call does not wait for the turn to end.
        coordinator->runTurn(session, agent, "hi", {}, policy, {}, std::ref(events));
    }

    testing::TempHome home;
    SafetyPolicy policy;
    Script script = [](AgentTurn& turn) { turn.onEvent(E::completed()); };
    // Atomic because drivers add to it on turn threads while the test reads it.
    std::atomic<int> driverRuns = 0;
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<AgentExecutionCoordinator> coordinator;
};

TEST_F(CoordinatorSafetyTest, ARefusedTurnFailsWithTheRefusalAndItsAgentNeverStarts) {
    // Blocks the account before any turn exists, so the refusal comes from the guard and not from
    // an agent's output.
    guard().classifyAndRecordFailure("Account suspended", std::nullopt, AccountBucket::hermes, policy);
    testing::TurnEventRecorder events;
    start("s1", AgentKind::hermes, events);
    ASSERT_TRUE(events.waitForTerminal());
    // The reason is the matched word in lower case, "suspended", not the full text. The refusal is
    // the sole event.
    EXPECT_EQ(events.all(),
              (std::vector<E>{
                  E::failed(SafetyError::circuitOpen(AccountBucket::hermes, "suspended").description())}));
    EXPECT_EQ(driverRuns, 0);
}

TEST_F(CoordinatorSafetyTest, AFailureIsClassifiedAndASuccessClearsTheRateLimitCount) {
    // Removes the minimum wait between turns, so the second turn is not held back by the first.
    policy.minIntervalSeconds = 0;
    script = [](AgentTurn& turn) { turn.onEvent(E::failed("HTTP 429 Too Many Requests")); };
    testing::TurnEventRecorder failed;
    start("s1", AgentKind::cursor, failed);
    ASSERT_TRUE(failed.waitForTerminal());
    // The first limit gives a 30 second cooldown. The user's text names the matched phrase and
    // keeps the original message after it.
    EXPECT_EQ(failed.all(),
              (std::vector<E>{E::failed("[本地 / 自定义服务] 触发上游限流（http 429），已自动进入 30 "
                                        "秒保护冷却，避免高频重试触发风控。\n原始提示：HTTP 429 Too "
                                        "Many Requests")}));
    // The final event can arrive before the slot is given back, so the row is awaited before its
    // state is read.
    ASSERT_TRUE(
        waitForRow(AccountBucket::localCustom, [](const BucketStatus& s) { return s.activeCount == 0; }));
    EXPECT_EQ(row(AccountBucket::localCustom).state.kind, BucketHealthState::Kind::coolingDown);

    EXPECT_EQ(row(AccountBucket::localCustom).consecutiveRateLimits, 1);

    // A turn that was already running when another one hit the limit completes: the count starts over.
    guard().resetBucket(AccountBucket::localCustom);
    // Records the limit from inside the turn, after it has its slot. Recorded before the start,
    // the cooldown would meet the turn at the door.
    script = [this](AgentTurn& turn) {
        guard().classifyAndRecordFailure("slow down", std::nullopt, AccountBucket::localCustom, policy);
        turn.onEvent(E::completed());
    };
    testing::TurnEventRecorder completed;
    start("s2", AgentKind::cursor, completed);
    ASSERT_TRUE(completed.waitForTerminal());
    ASSERT_TRUE(
        waitForRow(AccountBucket::localCustom, [](const BucketStatus& s) { return s.activeCount == 0; }));
    EXPECT_EQ(row(AccountBucket::localCustom).consecutiveRateLimits, 0);
    // The completion ends the cooldown as well as the count.
    EXPECT_EQ(row(AccountBucket::localCustom).state.kind, BucketHealthState::Kind::healthy);
}

TEST_F(CoordinatorSafetyTest, ADriverThatThrowsFailsItsTurnAndGivesItsSlotBack) {
    script = [](AgentTurn&) { throw std::runtime_error("boom"); };
    testing::TurnEventRecorder failed;
    start("s1", AgentKind::cursor, failed);
    ASSERT_TRUE(failed.waitForTerminal());
    EXPECT_EQ(failed.all(), (std::vector<E>{E::failed("智能体运行出错：boom")}));
    // After its final event a throw adds nothing.
    script = [](AgentTurn& turn) {
        // The turn is settled by its first final event, so the exception that follows must not add
        // a failure.
        turn.onEvent(E::completed());
        throw std::runtime_error("late");
    };
    testing::TurnEventRecorder completed;
    start("s2", AgentKind::cursor, completed);
    ASSERT_TRUE(completed.waitForTerminal());
    // Once the slot is free the throw has been handled, so a stray second event would show in the
    // comparison below.
    ASSERT_TRUE(
        waitForRow(AccountBucket::localCustom, [](const BucketStatus& s) { return s.activeCount == 0; }));
    EXPECT_EQ(completed.all(), (std::vector<E>{E::completed()}));
}

TEST_F(CoordinatorSafetyTest, ATurnWaitingForAnAnswerHoldsNoSlotAndTakesItAgainAfter) {
    std::mutex gateMutex;
    std::condition_variable gate;
    bool waiting = false, open = false;
    auto answerArrives = [&] {
        {
            std::lock_guard lock(gateMutex);
            open = true;
        }
        gate.notify_all();
    };
    // Captures the test's locals by reference, so each turn must be over before the test returns;
    // the waits for an active count of zero see to that.
    script = [&](AgentTurn& turn) {
        if (turn.session.id != "waits") return turn.onEvent(E::completed());
        ASSERT_TRUE(turn.awayFromSlot);
        // Gives up the slot, runs the callback and then asks for the slot again. False means that
        // the return was refused. The script then sends nothing, because the failure is reported
        // for it and a second final event would be wrong.
        const bool goOn = turn.awayFromSlot([&] {
            std::unique_lock lock(gateMutex);
            waiting = true;
            gate.notify_all();
            // Waiting releases gateMutex, which lets the test see the waiting flag and later set
            // open.
            gate.wait(lock, [&] { return open; });
        });
        if (goOn) turn.onEvent(E::completed("answered"));
    };
    auto awaitWaiting = [&] {
        std::unique_lock lock(gateMutex);
        return gate.wait_for(lock, 10s, [&] { return waiting; });
    };
    // Another agent of the same account runs to its end while the first one waits for its answer.
    testing::TurnEventRecorder first, second;
    start("waits", AgentKind::pylonNative, first);
    ASSERT_TRUE(awaitWaiting());
    start("other", AgentKind::aider, second);
    ASSERT_TRUE(second.waitForTerminal());
    EXPECT_EQ(second.all(), (std::vector<E>{E::completed()}));
    // Shows that the second turn finished while the first was still waiting, and not after it.
    EXPECT_TRUE(first.all().empty());
    answerArrives();
    ASSERT_TRUE(first.waitForTerminal());
    EXPECT_EQ(first.all(), (std::vector<E>{E::completed("answered")}));
    // Also makes sure that the first turn no longer reads the flags, which are then reset without
    // the lock.
    ASSERT_TRUE(
        waitForRow(AccountBucket::localCustom, [](const BucketStatus& s) { return s.activeCount == 0; }));

    // A block set while it waited refuses its return with the guard's own text, classified only once.
    waiting = open = false;
    testing::TurnEventRecorder refused;
    start("waits", AgentKind::pylonNative, refused);
    ASSERT_TRUE(awaitWaiting());
    // Recorded after the turn has left its slot and before the answer arrives, so the block can be
    // met only on the way back.
    guard().classifyAndRecordFailure("banned", std::nullopt, AccountBucket::localCustom, policy);
    answerArrives();
    ASSERT_TRUE(refused.waitForTerminal());
    EXPECT_EQ(refused.all(),
              (std::vector<E>{
                  E::failed(SafetyError::circuitOpen(AccountBucket::localCustom, "banned").description())}));
    ASSERT_TRUE(
        waitForRow(AccountBucket::localCustom, [](const BucketStatus& s) { return s.activeCount == 0; }));
}

TEST_F(CoordinatorSafetyTest, ATurnInterruptedWhileItQueuesEndsQuietlyAndHoldsNoSlot) {
    std::mutex gateMutex;
    // The plain condition_variable has no wait that takes a stop token.
    std::condition_variable_any gate;
    bool open = false;
    script = [&](AgentTurn& turn) {
        std::unique_lock lock(gateMutex);
        std::stop_token stop = turn.run->stopToken();
        // Yields the value of open, so a stop request or the timeout ends the script without an
        // event.
        if (gate.wait_for(lock, stop, 20s, [&] { return open; })) turn.onEvent(E::completed());
    };
    testing::TurnEventRecorder first, second;
    start("s1", AgentKind::aider, first);
    // The first turn must hold the slot before the second starts, or the second could take it and
    // never queue.
    ASSERT_TRUE(
        waitForRow(AccountBucket::localCustom, [](const BucketStatus& s) { return s.activeCount == 1; }));
    start("s2", AgentKind::goose, second);
    ASSERT_TRUE(
        waitForRow(AccountBucket::localCustom, [](const BucketStatus& s) { return s.queuedCount == 1; }));

    coordinator->interrupt("s2");
    // The interrupted turn must leave the queue before the gate opens; otherwise the slot freed by
    // the first turn could go to it.
    ASSERT_TRUE(
        waitForRow(AccountBucket::localCustom, [](const BucketStatus& s) { return s.queuedCount == 0; }));
    {
        std::lock_guard lock(gateMutex);
        open = true;
    }
    gate.notify_all();
    ASSERT_TRUE(first.waitForTerminal());
    ASSERT_TRUE(
        waitForRow(AccountBucket::localCustom, [](const BucketStatus& s) { return s.activeCount == 0; }));
    // A quiet end has no final event either, so the second recorder cannot be waited on and is
    // read after the first turn is over.
    EXPECT_TRUE(second.all().empty());
    EXPECT_FALSE(coordinator->isRunning("s2"));
    // The one run is the first turn's; the second never reached a driver.
    EXPECT_EQ(driverRuns, 1);
}

} // namespace
} // namespace zerva
