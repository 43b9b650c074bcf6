/*
 * Tests the coordinator that runs each agent turn on its own thread, passes the driver's events to
 * the caller and keeps the list of active runs and pending questions. Most tests inject a driver
 * that runs a lambda, so they decide when a turn speaks, blocks or ends; the last ones use the
 * real driver table or call the planning functions directly. Since scripts run on turn threads,
 * shared flags are atomic or guarded by a mutex, and results are read after a terminal event or
 * after the threads have been joined. Waits carry a time limit, so a fault shows up as a failed
 * check and not as a hang.
 */
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/adapters/UnavailableAgentDrivers.hpp"
#include "platform/Text.hpp"
#include "support/SafetyPolicies.hpp"
#include "support/TempHome.hpp"
#include "support/TurnEventRecorder.hpp"

#include <condition_variable>
#include <gtest/gtest.h>
#include <set>

namespace zerva {
namespace {

using E = AgentTurnEvent;
using std::chrono::seconds;

using Events = testing::TurnEventRecorder;

// A driver whose behaviour each test scripts.
using Script = std::function<void(AgentTurn&)>;
// The turn lasts as long as the script does: when the lambda returns, run() returns and the driver
// is done, whether or not an end event was sent.
class ScriptedDriver : public AgentDriver {
public:
    explicit ScriptedDriver(Script script) : script_(std::move(script)) {}
    void run(AgentTurn& turn) override { script_(turn); }

private:
    Script script_;
};

// Ignores the mode and makes a new driver for each turn, each with its own copy of the script.
// State that has to last across turns must therefore be captured by reference and must outlive the
// coordinator's threads.
std::shared_ptr<AgentExecutionCoordinator> coordinatorWith(Script script) {
    AgentExecutionCoordinator::Dependencies deps;
    deps.makeDriver = [script](AgentAdapterMode) { return std::make_unique<ScriptedDriver>(script); };
    return AgentExecutionCoordinator::make(deps);
}

// Blocks a driver until its run is interrupted (bounded).
void waitUntilInterrupted(ActiveRun& run) {
    // Nobody notifies this private condition variable and the predicate stays false, so the wait
    // ends with the run's stop request or after 20 seconds. It has to be condition_variable_any,
    // because the plain one cannot wait on a stop token.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    std::stop_token token = run.stopToken();
    cv.wait_for(lock, token, seconds(20), [] { return false; });
}

// The folder keeps its tilde, which lets the tests see where it is passed on unexpanded. The id
// matters most: turns with the same id displace each other.
PylonSession session(const std::string& id) {
    PylonSession s;
    s.id = id;
    s.agentID = "claude-code";
    s.cwd = "~/project";
    return s;
}

AgentProfile agent() {
    AgentProfile a("claude-code", AgentKind::claudeCode);
    a.mode = AgentAdapterMode::claudeStreamJSON;
    return a;
}

TEST(AgentDriverTableTest, EveryModeHasExactlyOneDriver) {
    std::set<AgentAdapterMode> seen;
    for (const auto& entry : agentDriverTable()) {
        // insert() reports false in its second member for a mode that is already in the set, so
        // this catches duplicates, while the loop afterwards catches modes without an entry.
        EXPECT_TRUE(seen.insert(entry.mode).second) << rawValue(entry.mode) << " twice";
        EXPECT_NE(entry.make(), nullptr);
    }
    for (AgentAdapterMode mode : kAllAgentAdapterModes)
        EXPECT_TRUE(seen.count(mode)) << rawValue(mode);
}

TEST(AgentExecutionCoordinatorTest, PassesEventsAndAddsDetectedMediaBeforeCompletion) {
    testing::TempHome home;
    // The text delta below refers to this file with an @image: mark, and no media event is sent
    // for it. It can reach the caller only through the coordinator's own detection.
    auto image = home.path() / "out.png";
    testing::writeText(image, "png");
    // Five events go in and five come out, but not the same ones: the repeated media event is
    // dropped, and the detected image is inserted just before the first completion.
    auto coordinator = coordinatorWith([&](AgentTurn& turn) {
        turn.onEvent(E::textDelta("Here: @image:" + image.string()));
        turn.onEvent(E::mediaGenerated("/elsewhere/a.png"));
        turn.onEvent(E::mediaGenerated("/elsewhere/a.png"));
        turn.onEvent(E::completed("done"));
        turn.onEvent(E::completed("again")); // passed on, but detection runs once
    });
    Events events;
    coordinator->runTurn(session("s1"), agent(), "hi", {}, unguardedPolicy(), {}, std::ref(events));
    // Waits for both end events, as the list is compared in full and the second completion belongs
    // to it.
    ASSERT_TRUE(events.waitForTerminal(2));
    EXPECT_EQ(
        events.all(),
        (std::vector<E>{E::textDelta("Here: @image:" + image.string()), E::mediaGenerated("/elsewhere/a.png"),
                        E::mediaGenerated(image.string()), E::completed("done"), E::completed("again")}));
}

TEST(AgentExecutionCoordinatorTest, DriversGetThePreparedTurn) {
    testing::TempHome home;
    // A copy of what the driver was given, as the turn is not there to be looked at once the
    // script has returned.
    struct Seen {
        std::string prompt;
        int64_t timeout;
        std::map<std::string, std::string> settings;
    };
    std::vector<Seen> seen;
    std::mutex m;
    auto coordinator = coordinatorWith([&](AgentTurn& turn) {
        {
            // Recorded before the completion is sent. The test waits for that event each time, so
            // the list is complete when it is read without the lock.
            std::lock_guard lock(m);
            seen.push_back({turn.prompt, turn.timeoutSeconds, turn.settings});
        }
        turn.onEvent(E::completed());
    });
    // The policy's limit has a floor of 30 seconds: 0 and 10 are raised to 30, while 31 passes
    // unchanged.
    struct Case {
        int64_t policyTimeout, expected;
    } cases[] = {{0, 30}, {10, 30}, {30, 30}, {31, 31}};
    for (const auto& c : cases) {
        SafetyPolicy policy = unguardedPolicy();
        policy.turnTimeoutSeconds = c.policyTimeout;
        Events events;
        // A session of its own for each case keeps one turn from interrupting another. The blank
        // in " true" is deliberate, since only the exact word switches image generation on.
        coordinator->runTurn(session("s-" + std::to_string(c.policyTimeout)), agent(), "hello", {}, policy,
                             {{"effort", "high"}, {"image_gen", " true"}}, std::ref(events));
        ASSERT_TRUE(events.waitForTerminal());
    }
    ASSERT_EQ(seen.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(seen[i].timeout, cases[i].expected);
        EXPECT_EQ(seen[i].prompt, "hello") << "an image_gen other than exactly \"true\" asks for no image";
        EXPECT_EQ(seen[i].settings.at("effort"), "high");
        EXPECT_EQ(seen[i].settings.at("auto_approve"), "true")
            << "the profile's effective settings underneath";
    }
    // Without a request for an image, its output folder is not created either.
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".zerva" / "generated-images"));
}

TEST(AgentExecutionCoordinatorTest, ASecondTurnOfTheSessionInterruptsTheFirst) {
    std::mutex m;
    std::condition_variable cv;
    int turnsStarted = 0;
    bool releaseSecond = false;
    auto coordinator = coordinatorWith([&](AgentTurn& turn) {
        int n;
        {
            std::lock_guard lock(m);
            // Both turns run the same script, so this count, taken under the lock, tells each of
            // them which one it is.
            n = ++turnsStarted;
        }
        if (n == 1) {
            turn.coordinator->registerPendingApproval("a1", turn.session.id, turn.agent.id, "Bash", "Bash",
                                                      "r", "s",
                                                      [](bool, const std::optional<std::string>&) {});
            cv.notify_all();
            waitUntilInterrupted(*turn.run);
            turn.onEvent(E::textDelta("late")); // an interrupted turn says nothing more
            turn.onEvent(E::failed("late"));
            return;
        }
        std::unique_lock lock(m);
        // Keeps the second turn alive while the main thread inspects the list of runs. Without
        // this it could be finished and gone before the snapshot is taken.
        cv.wait_for(lock, seconds(20), [&] { return releaseSecond; });
        lock.unlock();
        turn.onEvent(E::completed("second"));
    });
    // Atomic because the hook can be called from a turn's thread as well as from this one.
    std::atomic<int> changes{0};
    coordinator->onActiveRunsChanged = [&] { ++changes; };
    Events first, second;
    coordinator->runTurn(session("s1"), agent(), "one", {}, unguardedPolicy(), {}, std::ref(first));
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, seconds(10), [&] { return turnsStarted == 1; }));
    }
    ASSERT_EQ(coordinator->listPendingInteractions().size(), 1u);

    // Same session id, so this call interrupts the first turn before it starts the second. The
    // checks that follow run while the second is still held back.
    coordinator->runTurn(session("s1"), agent(), "two", {}, unguardedPolicy(), {}, std::ref(second));
    EXPECT_TRUE(coordinator->listPendingInteractions().empty()) << "the first turn's approvals are dropped";
    auto snapshots = coordinator->activeRunSnapshots();
    // One entry, not two: the interrupted run leaves the list at once, even if its thread has not
    // ended yet.
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0].promptPreview, "two");
    {
        std::lock_guard lock(m);
        releaseSecond = true;
    }
    cv.notify_all();
    ASSERT_TRUE(second.waitForTerminal());
    coordinator.reset(); // joins both turn threads
    EXPECT_TRUE(first.all().empty());
    EXPECT_EQ(second.all(), std::vector<E>{E::completed("second")});
    EXPECT_GE(changes.load(), 3); // added, removed by the interrupt, added again
}

TEST(AgentExecutionCoordinatorTest, AnInterruptedTurnReportsNothing) {
    auto coordinator = coordinatorWith([](AgentTurn& turn) {
        waitUntilInterrupted(*turn.run);
        turn.onEvent(E::failed("should not be seen"));
    });
    Events events;
    coordinator->runTurn(session("s1"), agent(), "x", {}, unguardedPolicy(), {}, std::ref(events));
    // True as soon as runTurn returns, without waiting for the driver to start: the run is entered
    // in the list by the calling thread.
    EXPECT_TRUE(coordinator->isRunning("s1"));
    coordinator->interrupt("s1");
    // The reverse holds as well: interrupt() takes the run off the list without waiting for the
    // driver.
    EXPECT_FALSE(coordinator->isRunning("s1"));
    // Joins the thread first. Otherwise the list might be read before the driver had tried to send
    // its late event, and the check would prove nothing.
    coordinator.reset();
    EXPECT_TRUE(events.all().empty());
}

TEST(AgentExecutionCoordinatorTest, SnapshotsAndRemovalOfFinishedRuns) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    auto coordinator = coordinatorWith([&](AgentTurn& turn) {
        // Both turns wait here, so both are still active when the snapshots are taken.
        std::unique_lock lock(m);
        cv.wait_for(lock, seconds(20), [&] { return release; });
        turn.onEvent(E::completed());
    });
    Events a, b;
    coordinator->runTurn(session("s1"), agent(), "  first\nline  ", {}, unguardedPolicy(), {}, std::ref(a));
    coordinator->runTurn(session("s2"), agent(), std::string(150, 'x'), {}, unguardedPolicy(), {},
                         std::ref(b));
    auto snapshots = coordinator->activeRunSnapshots();
    ASSERT_EQ(snapshots.size(), 2u);
    // The most recently started run comes first. Equal times are allowed, as the two starts may
    // fall on the same clock tick.
    EXPECT_GE(snapshots[0].startedAt, snapshots[1].startedAt);
    for (const auto& s : snapshots) {
        EXPECT_EQ(s.cwd, "~/project");
        EXPECT_EQ(s.agentKind, AgentKind::claudeCode);
        // The preview is one line: outer blanks go, the line break becomes a blank, and 150
        // characters are cut to 100.
        EXPECT_EQ(s.promptPreview, s.sessionID == "s1" ? "first line" : std::string(100, 'x'));
    }
    {
        std::lock_guard lock(m);
        // Changed under the lock, so that a turn about to wait cannot miss both the new value and
        // the notification.
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(a.waitForTerminal());
    ASSERT_TRUE(b.waitForTerminal());
    // The end event reaches the caller before the run is taken off the list, so its arrival does
    // not yet mean that isRunning is false. Hence the polling.
    auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while ((coordinator->isRunning("s1") || coordinator->isRunning("s2")) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_FALSE(coordinator->isRunning("s1"));
    EXPECT_FALSE(coordinator->isRunning("s2"));
}

TEST(AgentExecutionCoordinatorTest, PendingInteractionsAreListedAnsweredAndCleared) {
    auto coordinator = AgentExecutionCoordinator::make();
    std::vector<std::string> calls;
    // Builds an answer callback that notes who was answered and how, such as "a1:no:no" for a
    // refusal with the message "no"; a dash stands for no message. No turn is running here, so the
    // callbacks come from the resolve calls on this thread and need no lock.
    auto approval = [&](const std::string& tag) {
        return [&, tag](bool approved, const std::optional<std::string>& message) {
            calls.push_back(tag + (approved ? ":yes:" : ":no:") + message.value_or("-"));
        };
    };
    coordinator->registerPendingApproval("a1", "s1", "Claude-Code", "Bash", "t", "r", "ls", approval("a1"));
    coordinator->registerPendingQuestion(
        "q1", "s1", "claude-code", "T", "Which?", {{"x", "X", ""}}, true, false,
        [&](const std::vector<std::string>& v, const std::optional<std::string>& f) {
            calls.push_back("q1:" + Text::join(v, "+") + ":" + f.value_or("-"));
        });
    coordinator->registerPendingApproval("a2", "s2", "other", "Edit", "t", "r", "", approval("a2"));

    EXPECT_EQ(coordinator->listPendingInteractions().size(), 3u);
    // An empty session id means no filter, and agent ids are compared without regard to letter
    // case. So "Claude-Code" and "claude-code" both match, and a2 of "other" does not.
    EXPECT_EQ(coordinator->listPendingInteractions(std::string(""), std::string("CLAUDE-code")).size(), 2u);
    auto s1 = coordinator->listPendingInteractions(std::string("s1"));
    ASSERT_EQ(s1.size(), 2u);
    // A question is listed in the same form as an approval, with a fixed tool name and the
    // question text as its reason.
    EXPECT_EQ(s1[1].toolName, "AskUserQuestion");
    EXPECT_EQ(s1[1].reason, "Which?");

    // A question's id given to the approval path matches nothing and leaves the question to be answered.
    EXPECT_FALSE(coordinator->resolveApproval("q1", true, std::nullopt));
    EXPECT_FALSE(coordinator->resolveQuestion("a1", {"x"}, std::nullopt));
    EXPECT_TRUE(calls.empty());
    // An empty id picks the first pending entry of the right kind. The question is found although
    // an approval was registered before it.
    auto question = coordinator->resolveQuestion("", {"x"}, std::nullopt);
    ASSERT_TRUE(question);
    EXPECT_EQ(question->id, "q1");
    EXPECT_EQ(calls, std::vector<std::string>{"q1:x:-"});
    calls.clear();
    EXPECT_FALSE(coordinator->resolveApproval("unknown", true, std::nullopt));

    // Two approvals are waiting, and the empty id takes a1, the one registered first. The entry is
    // removed as it is answered, so the second attempt below finds nothing.
    auto first = coordinator->resolveApproval("", false, std::string("no"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, "a1");
    EXPECT_EQ(calls, std::vector<std::string>{"a1:no:no"});
    EXPECT_FALSE(coordinator->resolveApproval("a1", true, std::nullopt)) << "answered twice finds nothing";
    EXPECT_EQ(coordinator->listPendingInteractions().size(), 1u);

    // Clearing by session removes a2, the last one left, which belongs to s2.
    coordinator->clearPendingInteractions("s2");
    EXPECT_TRUE(coordinator->listPendingInteractions().empty());

    coordinator->registerPendingApproval("a3", "s3", "x", "Bash", "t", "r", "", approval("a3"));
    int changes = 0;
    coordinator->onActiveRunsChanged = [&] { ++changes; };
    // The result counts interrupted runs, of which there are none, and so the hook stays silent.
    // The pending approval is cleared regardless, although no run stands behind it.
    EXPECT_EQ(coordinator->interruptAll(), 0);
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(coordinator->listPendingInteractions().empty());
}

TEST(AgentExecutionCoordinatorTest, TurnEndsClearTheSessionsPendingInteractions) {
    // A failure and a completion must clean up in the same way.
    for (bool fail : {false, true}) {
        std::atomic<bool> listedBeforeEnd{false};
        std::shared_ptr<AgentExecutionCoordinator> coordinator;
        coordinator = coordinatorWith([&](AgentTurn& turn) {
            turn.coordinator->registerPendingApproval("a", turn.session.id, "x", "Bash", "t", "r", "",
                                                      [](bool, const std::optional<std::string>&) {});
            turn.coordinator->registerPendingQuestion(
                "q", turn.session.id, "x", "t", "q?", {}, false, true,
                [](const std::vector<std::string>&, const std::optional<std::string>&) {});
            // Belongs to another session, so it has to survive the end of this turn. It shows that
            // the clearing goes by session and does not empty the whole list.
            turn.coordinator->registerPendingApproval("other", "another-session", "x", "Bash", "t", "r", "",
                                                      [](bool, const std::optional<std::string>&) {});
            turn.onEvent(E::approvalResolved("a"));
            // Three were registered and "a" was just resolved, which leaves the question and the
            // entry of the other session. The result is stored and checked on the main thread
            // after the turn.
            listedBeforeEnd = turn.coordinator->listPendingInteractions().size() == 2;
            turn.onEvent(fail ? E::failed("boom") : E::completed());
        });
        Events events;
        coordinator->runTurn(session("s1"), agent(), "x", {}, unguardedPolicy(), {}, std::ref(events));
        ASSERT_TRUE(events.waitForTerminal());
        EXPECT_TRUE(listedBeforeEnd) << "approvalResolved removes its entry";
        // Read straight after the end event, without polling: the session's entries must already
        // be gone when the caller hears of the end.
        auto left = coordinator->listPendingInteractions();
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].id, "other");
        EXPECT_EQ(events.all().back(), fail ? E::failed("boom") : E::completed());
    }
}

TEST(AgentExecutionCoordinatorTest, ARunKeepsNoInteractionPastItsInterruptOrItsEnd) {
    auto noAnswer = [](bool, const std::optional<std::string>&) {};
    std::mutex m;
    std::condition_variable cv;
    bool registered = false, lateRefused = false, release = false;
    auto coordinator = coordinatorWith([&](AgentTurn& turn) {
        // One script plays both parts, chosen by session id: a turn that is interrupted, and one
        // that just returns without any event.
        if (turn.session.id == "stopped") {
            // Passing the run ties the entry to it. The returned flag says whether the entry was
            // accepted, and for a run that is still active it must be.
            EXPECT_TRUE(turn.coordinator->registerPendingApproval("early", "stopped", "x", "Bash", "t", "r",
                                                                  "", noAnswer, turn.run));
            {
                std::lock_guard lock(m);
                registered = true;
            }
            cv.notify_all();
            waitUntilInterrupted(*turn.run);
            // What the agent prints after the interrupt is never registered.
            bool accepted = turn.coordinator->registerPendingQuestion(
                "late", "stopped", "x", "t", "q?", {}, false, true,
                [](const std::vector<std::string>&, const std::optional<std::string>&) {}, turn.run);
            std::lock_guard lock(m);
            lateRefused = !accepted;
            return;
        }
        // A run that ends without an end event still takes its entries with it.
        turn.coordinator->registerPendingApproval("silent", turn.session.id, "x", "Bash", "t", "r", "",
                                                  noAnswer, turn.run);
        std::unique_lock lock(m);
        cv.wait_for(lock, seconds(20), [&] { return release; });
    });
    Events a, b;
    coordinator->runTurn(session("stopped"), agent(), "x", {}, SafetyPolicy{}, {}, std::ref(a));
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, seconds(10), [&] { return registered; }));
    }
    // Called once the early entry is known to be registered, so the interrupt has something to
    // remove.
    coordinator->interrupt("stopped");
    coordinator->runTurn(session("ends"), agent(), "x", {}, SafetyPolicy{}, {}, std::ref(b));
    auto deadline = std::chrono::steady_clock::now() + seconds(10);
    // The entry is made on the turn's thread at an unknown moment after runTurn returns, so it is
    // polled for. The same deadline also bounds the second loop below.
    while (coordinator->listPendingInteractions(std::string("ends")).empty() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(coordinator->listPendingInteractions(std::string("ends")).size(), 1u);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    while (coordinator->isRunning("ends") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    // The run is gone although the driver sent no end event, and the check after this shows that
    // its entry went with it.
    EXPECT_FALSE(coordinator->isRunning("ends"));
    EXPECT_TRUE(coordinator->listPendingInteractions().empty());
    // Joins the thread of the stopped turn, which may still be trying to register its late
    // question. Only then is lateRefused sure to have been written.
    coordinator->shutdown();
    std::lock_guard lock(m);
    EXPECT_TRUE(lateRefused);
}

TEST(AgentExecutionCoordinatorTest, ShutdownInterruptsJoinsAndStartsNothingMore) {
    std::atomic<int> started{0};
    std::atomic<bool> driverReturned{false};
    auto coordinator = coordinatorWith([&](AgentTurn& turn) {
        ++started;
        waitUntilInterrupted(*turn.run);
        driverReturned = true;
    });
    Events events;
    coordinator->runTurn(session("s1"), agent(), "x", {}, SafetyPolicy{}, {}, std::ref(events));
    auto deadline = std::chrono::steady_clock::now() + seconds(10);
    // Makes sure that the driver is running first, so that the shutdown has a blocked turn to
    // interrupt and wait for.
    while (started == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    // Returns the number of runs it interrupted. The later call gives 0, as the turn for s2 was
    // refused after the first shutdown.
    EXPECT_EQ(coordinator->shutdown(), 1);
    EXPECT_TRUE(driverReturned) << "shutdown() returned before the turn's thread ended";
    coordinator->runTurn(session("s2"), agent(), "x", {}, SafetyPolicy{}, {}, std::ref(events));
    EXPECT_FALSE(coordinator->isRunning("s2"));
    EXPECT_EQ(coordinator->shutdown(), 0);
    // Still one: the refused turn never reached a driver, and it sent no event to the shared
    // recorder.
    EXPECT_EQ(started.load(), 1);
    EXPECT_TRUE(events.all().empty());
}

TEST(AgentExecutionCoordinatorTest, BuiltInAgentWithoutKeyFailsOnceBeforeAnyTraffic) {
    testing::TempHome home;
    // Uses the real driver table, in contrast to the scripted tests. With no key set, the turn
    // must end before a request is sent.
    auto coordinator = AgentExecutionCoordinator::make();
    AgentProfile a("pylon-agent", AgentKind::pylonNative);
    a.displayName = "X";
    a.mode = AgentAdapterMode::nativeRuntime;
    a.runtimeSettings["provider_preset"] = "deepseek";
    Events events;
    coordinator->runTurn(session("s-native"), a, "hi", {}, unguardedPolicy(), {}, std::ref(events));
    ASSERT_TRUE(events.waitForTerminal());
    auto all = events.all();
    // A single event: the failure is not followed by a second end event and nothing comes before
    // it.
    ASSERT_EQ(all.size(), 1u);
    ASSERT_TRUE(all[0].is<E::Failed>());
    // rfind with start position 0 can match only at the beginning, so this compares the prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(all[0].as<E::Failed>()->message.rfind("DeepSeek API 尚未填写 API Key", 0), 0u)
        << describe(all[0]);
}

TEST(AgentExecutionCoordinatorTest, AcpLaunchPlan) {
    testing::TempHome home;
    testing::TempDir manifests;
    PylonSession s = session("s1");
    AgentProfile plain("my-acp", AgentKind::customAgent);
    plain.binaryPath = "";
    // With neither a manifest nor settings of its own, the profile gets the argument "acp", no
    // extra environment and, since no program is found, an empty path. The folder is passed on
    // with its tilde.
    AcpLaunchPlan p = acpLaunchPlan(plain, s, manifests.path());
    EXPECT_EQ(p.arguments, std::vector<std::string>{"acp"});
    EXPECT_TRUE(p.extraEnv.empty());
    EXPECT_EQ(p.executable, "") << "no program named after the id on PATH";
    EXPECT_EQ(p.cwd, "~/project");

    // The manifest names "sh" as its program because that can be found on the PATH of a POSIX
    // system, so the search has a result to check.
    testing::writeText(manifests.path() / "tool.json",
                       R"({"id":"tool","name":"Tool","tagline":"","driver":"acp-jsonrpc",
        "binaries":["sh"],"versionArgs":[],"argsTemplate":[],"acpCommandArgs":["--acp","--quiet"],"streamFormat":"acp",
        "defaultModels":[],"env":{"A":"1"},"supportsWorkspaces":true,"source":"user"})");
    AgentProfile withManifest = plain;
    // The manifest is looked up by this id in the folder given to acpLaunchPlan.
    withManifest.manifestID = "tool";
    p = acpLaunchPlan(withManifest, s, manifests.path());
    EXPECT_EQ(p.arguments, (std::vector<std::string>{"--acp", "--quiet"}));
    EXPECT_EQ(p.extraEnv, (std::map<std::string, std::string>{{"A", "1"}}));
    EXPECT_TRUE(Text::endsWith(p.executable, "/sh")) << p.executable;

    // What the profile sets itself wins over the manifest. The environment is replaced as a whole
    // and not merged: the result has B and no longer A.
    withManifest.customArgsTemplate = std::vector<std::string>{"serve"};
    withManifest.customEnv = std::map<std::string, std::string>{{"B", "2"}};
    withManifest.binaryPath = "~/bin/tool";
    p = acpLaunchPlan(withManifest, s, manifests.path());
    EXPECT_EQ(p.arguments, std::vector<std::string>{"serve"});
    EXPECT_EQ(p.extraEnv, (std::map<std::string, std::string>{{"B", "2"}}));
    // Here the tilde is expanded, as the path is meant to be started.
    EXPECT_EQ(p.executable, home.path().string() + "/bin/tool");
}

TEST(AgentExecutionCoordinatorTest, OpenAICompatiblePlanReadsNumbersInFull) {
    AgentProfile a("oa", AgentKind::customAI);
    a.endpointURL = "http://127.0.0.1:1234/v1";
    a.defaultModel = "base";
    PylonSession s = session("s1");
    // A number is used only if the whole text is one. A blank at either end, letters, or a
    // fraction in the token count leave the value unset instead of giving a partial result such as
    // 12. A leading plus sign is accepted.
    struct Case {
        std::string temperature, maxTokens;
        std::optional<double> t;
        std::optional<int64_t> m;
    } cases[] = {
        {"0.7", "256", 0.7, 256},
        {" 0.7", "256 ", std::nullopt, std::nullopt},
        {"abc", "12.5", std::nullopt, std::nullopt},
        {"+1", "+64", 1.0, 64},
    };
    for (const auto& c : cases) {
        auto p = openAICompatiblePlan(a, s, {{"temperature", c.temperature}, {"max_tokens", c.maxTokens}});
        EXPECT_EQ(p.temperature, c.t) << c.temperature;
        EXPECT_EQ(p.maxTokens, c.m) << c.maxTokens;
        EXPECT_EQ(p.model, "base");
    }
    // The model chosen for the session takes precedence over the profile's default, which was used
    // while the session had none.
    s.model = "chosen";
    EXPECT_EQ(openAICompatiblePlan(a, s, {}).model, "chosen");
    EXPECT_EQ(openAICompatiblePlan(a, s, {}).temperature, std::nullopt);
}

} // namespace
} // namespace zerva
