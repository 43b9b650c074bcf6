// Background reloads: the session list merge, a newer reload replacing an older one, the agent scan folded
// into a configuration the user changed meanwhile, and the power guard's task count.
#include "app/presenters/PlaygroundPagePresenter.hpp"
#include "app/support/ViewModelFixture.hpp"
#include "app/viewmodel/AgentScanMerge.hpp"
#include "app/viewmodel/SessionListMerge.hpp"
#include "core/safety/PowerGuardManager.hpp"
#include "core/storage/ConfigStore.hpp"
#include "core/storage/NativeSessionReader.hpp"
#include "support/NativeStoreFixtures.hpp"

#include <QSignalSpy>
#include <algorithm>
#include <atomic>
#include <latch>
#include <map>

namespace zerva {
namespace {

using test::TestViewModel;
using test::waitFor;
using ViewModelReloads = test::ViewModelTest;

// Builds a session by age: a larger minutesAgo means older and so further down a list sorted by
// newest first. The default revision of 2 counts as a session with content, while the merge cases
// pass 1 for an empty one.
PylonSession session(const std::string& id, int minutesAgo,
                     std::optional<std::string> external = std::nullopt, int64_t revision = 2) {
    PylonSession s;
    s.id = id;
    s.updatedAt = Dates::now() - std::chrono::minutes(minutesAgo);
    s.externalSessionID = std::move(external);
    s.revision = revision;
    return s;
}

// The kind is codex whatever the id says; only the id tells these agents apart.
AgentProfile enabledAgent(const std::string& id) {
    AgentProfile agent(id, AgentKind::codex);
    agent.enabled = true;
    return agent;
}

// Keeps the order of the sessions, so comparing the ids also checks the sorting.
std::vector<std::string> idsOf(const std::vector<PylonSession>& sessions) {
    std::vector<std::string> ids;
    for (const PylonSession& s : sessions)
        ids.push_back(s.id);
    return ids;
}

TEST(SessionListMerge, FoldsNativeSessionsIntoTheStoredOnes) {
    // A hundred native sessions, more than one agent may contribute, so the limit of 40 is
    // reached.
    std::vector<PylonSession> many;
    for (int i = 0; i < 100; ++i)
        many.push_back(session("n" + std::to_string(i), 1000 + i, "n" + std::to_string(i)));
    // 250 stored sessions, each a minute older than the one before, so s0 is the newest and s249
    // the oldest.
    std::vector<PylonSession> stored250;
    for (int i = 0; i < 250; ++i)
        stored250.push_back(session("s" + std::to_string(i), i));
    struct Case {
        const char* name;
        std::vector<PylonSession> stored;
        std::map<std::string, std::vector<PylonSession>> native; // by agent id
        std::vector<std::string> expected;                       // empty: check the size only
        size_t size;
    };
    // In the first case, s1 has the external id "ext", so the native "ext" is dropped though it is
    // newer, and n2 at 2 minutes comes before s1 at 5. In the second, x is found under both
    // agents; the copy of the first agent, 3 minutes old, is kept, so y at 2 minutes leads.
    const Case cases[] = {
        {"an agent id hides its native session",
         {session("s1", 5, "ext")},
         {{"a", {session("ext", 1, "ext"), session("n2", 2, "n2")}}},
         {"n2", "s1"},
         2},
        {"one native id under two agents is listed once",
         {},
         {{"a", {session("x", 3, "x")}}, {"b", {session("x", 1, "x"), session("y", 2, "y")}}},
         {"y", "x"},
         2},
        {"empty stored sessions are hidden",
         {session("empty", 1, std::nullopt, 1), session("full", 2)},
         {},
         {"full"},
         1},
        {"unless all are empty",
         {session("e1", 2, std::nullopt, 1), session("e2", 1, std::nullopt, 1)},
         {},
         {"e2", "e1"},
         2},
        {"an agent gives at most 40", {}, {{"a", many}}, {}, 40},
        {"at most 200 are published", stored250, {}, {}, 200},
    };
    for (const Case& c : cases) {
        // The order of the agents matters, since it decides whose copy of a shared native session
        // is kept.
        std::vector<AgentProfile> agents;
        for (const char* id : {"a", "b"})
            agents.push_back(enabledAgent(id));
        // Stands in for reading the agents' files: an agent with no entry in the case has no
        // native sessions.
        auto merged = SessionListMerge::merge(c.stored, agents, [&](const AgentProfile& agent) {
            auto it = c.native.find(agent.id);
            return it == c.native.end() ? std::vector<PylonSession>{} : it->second;
        });
        ASSERT_TRUE(merged) << c.name;
        EXPECT_EQ(merged->size(), c.size) << c.name;
        // The two cases about limits leave `expected` empty, and only their size is compared.
        if (!c.expected.empty()) {
            EXPECT_EQ(idsOf(*merged), c.expected) << c.name;
        }
    }
    // The newest 200 of 250: s0 ... s199.
    auto merged = SessionListMerge::merge(stored250, {}, {});
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->front().id, "s0");
    EXPECT_EQ(merged->back().id, "s199");
}

// Holds two reloads open at once with latches. The first is released while the second is still
// listing, so an outdated result would have its chance to be published; only "second" may appear,
// and only once.
TEST_F(ViewModelReloads, OfTwoQuickSessionReloadsOnlyTheSecondPublishes) {
    // With a single agent, each reload asks for native sessions once, so the call number tells the
    // reloads apart.
    ConfigStore().update([](ZervaConfig& config) { config.agents = {enabledAgent("codex")}; });
    std::latch releaseFirst(1), releaseSecond(1), firstListing(1);
    std::atomic<int> calls = 0;
    std::atomic<bool> firstReturned = false;
    ZervaViewModel::Options options;
    options.listNativeSessions = [&](AgentKind, const std::string&) {
        // fetch_add returns the old value, so exactly one call sees 0 and takes the branch of the
        // first reload, even if the two calls overlap. The waits block a background thread, while
        // the test's own thread does the releasing.
        if (calls.fetch_add(1) == 0) {
            firstListing.count_down();
            releaseFirst.wait();
            firstReturned = true;
            return std::vector<PylonSession>{session("first", 1, "first")};
        }
        releaseSecond.wait();
        return std::vector<PylonSession>{session("second", 1, "second")};
    };
    TestViewModel t(std::move(options));
    ZervaViewModel& vm = *t.vm;
    QSignalSpy published(&vm, &ZervaViewModel::sessionsChanged);
    vm.reloadSessions();
    // Without this wait the second reload could begin before the first had listed anything, and
    // the call numbers would no longer match the reloads.
    firstListing.wait(); // the first is inside its agent loop
    vm.reloadSessions();
    // The first finishes its listing first; whatever it would publish would come before the second.
    releaseFirst.count_down();
    ASSERT_TRUE(waitFor([&] { return firstReturned.load(); }));
    releaseSecond.count_down();
    ASSERT_TRUE(waitFor([&] { return !vm.sessions().empty(); }));
    // Lets a late publication from the first reload arrive before the result and the signal count
    // are checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(idsOf(vm.sessions()), std::vector<std::string>{"second"});
    EXPECT_EQ(published.count(), 1);
}

// The scan works on the agents it was given at its start, while the stored configuration moves on.
// Afterwards the user's choices must come from the newer configuration, and the detection results
// from the scan.
TEST_F(ViewModelReloads, AScanKeepsWhatTheUserChangedWhileItRan) {
    ConfigStore().update([](ZervaConfig& config) {
        AgentProfile codex = enabledAgent("codex");
        AgentProfile claude("claude", AgentKind::claudeCode);
        config.agents = {codex, claude};
        config.workspaces = {};
        config.defaultAgentID = "codex";
    });
    // `scanning` tells the test that the scan has its input; `finish` holds the scan back until
    // the user's changes are stored.
    std::latch scanning(1), finish(1);
    ZervaViewModel::Options options;
    options.scanAgents = [&](const std::vector<AgentProfile>& agents,
                             const std::vector<std::string>& workspaces, bool) {
        scanning.count_down();
        finish.wait();
        LocalAgentScanResult result{agents, workspaces};
        // Marks each agent it was given as detected. An agent added later is not among them and so
        // stays undetected.
        for (AgentProfile& agent : result.agents) {
            agent.detected = true;
            agent.version = "9.9";
        }
        return result;
    };
    TestViewModel t(std::move(options));
    ZervaViewModel& vm = *t.vm;
    bool done = false;
    vm.rescanLocalAgents(false, [&] { done = true; });
    scanning.wait();
    EXPECT_TRUE(vm.isScanning());
    // The user flips a switch and adds an agent while the scan runs.
    vm.configStore()->update([](ZervaConfig& config) {
        // Index 1 is claude, which was stored above as switched off.
        config.agents[1].enabled = true;
        config.agents.push_back(enabledAgent("added"));
    });
    finish.count_down();
    ASSERT_TRUE(waitFor([&] { return done; }));

    EXPECT_FALSE(vm.isScanning());
    const ZervaConfig& config = vm.config();
    // Returns a pointer into the view model's configuration, or null when the id is missing, so a
    // lost agent fails the test before it is dereferenced.
    auto find = [&](const std::string& id) {
        auto it = std::find_if(config.agents.begin(), config.agents.end(),
                               [&](const AgentProfile& a) { return a.id == id; });
        return it == config.agents.end() ? nullptr : &*it;
    };
    ASSERT_NE(find("claude"), nullptr);
    EXPECT_TRUE(find("claude")->enabled) << "the switch flipped during the scan is kept";
    EXPECT_EQ(find("claude")->version, "9.9") << "detection comes from the scan";
    ASSERT_NE(find("added"), nullptr) << "an agent added during the scan is kept";
    EXPECT_FALSE(find("added")->detected);
    // The merged result must be both stored and shown, not just one of the two.
    EXPECT_EQ(config, vm.configStore()->current());
    const auto detected = std::count_if(config.agents.begin(), config.agents.end(),
                                        [](const AgentProfile& a) { return a.detected; });
    const auto enabled = std::count_if(config.agents.begin(), config.agents.end(),
                                       [](const AgentProfile& a) { return a.enabled; });
    // All agents but "added" were part of the scan, hence one less than the length of the list.
    EXPECT_EQ(detected, static_cast<long>(config.agents.size()) - 1);
    EXPECT_EQ(vm.logs().front().source, "Scanner");
    EXPECT_EQ(vm.logs().front().message, "扫描完成：检测到 " + std::to_string(detected) +
                                             " 个本地应用，已接入 " + std::to_string(enabled) +
                                             " 个，保留 0 个用户工作区");
}

// The default agent "a" is switched off by the scan. If "b" is enabled, it becomes the default; if
// no agent is enabled, there is nothing to move to and "a" stays. The playground's choice follows
// the default in both cases.
TEST_F(ViewModelReloads, AScanThatDisablesTheDefaultMovesItToTheFirstEnabledAgent) {
    struct Case {
        const char* name;
        bool anyEnabled;
        const char* defaultAfter;
    };
    for (const Case& c : {Case{"another enabled", true, "b"}, Case{"none enabled", false, "a"}}) {
        // The configuration is written again for each case, since the scan of the case before has
        // changed it.
        ConfigStore().update([](ZervaConfig& config) {
            config.agents = {enabledAgent("a"), AgentProfile("b", AgentKind::claudeCode)};
            config.defaultAgentID = "a";
        });
        ZervaViewModel::Options options;
        options.scanAgents = [&](const std::vector<AgentProfile>& agents,
                                 const std::vector<std::string>& workspaces, bool) {
            LocalAgentScanResult result{agents, workspaces};
            result.agents[0].enabled = false;
            result.agents[1].enabled = c.anyEnabled;
            return result;
        };
        TestViewModel t(std::move(options));
        bool done = false;
        t.vm->rescanLocalAgents(false, [&] { done = true; });
        ASSERT_TRUE(waitFor([&] { return done; })) << c.name;
        EXPECT_EQ(t.vm->config().defaultAgentID, c.defaultAfter) << c.name;
        EXPECT_EQ(t.vm->playgroundAgentID().toStdString(), c.defaultAfter) << c.name;
    }
}

// Merges three states: `before` is what the scan started from, `current` has the user's changes
// since, and `scanned` is the result. Comparing `current` with `before` is what tells a removal by
// the user from something the scan has newly found.
TEST(AgentScanMerge, RemovalsAndAdditionsDuringTheScanWin) {
    ZervaConfig before;
    before.agents = {AgentProfile("keep", AgentKind::codex), AgentProfile("gone", AgentKind::claudeCode)};
    before.workspaces = {"/w/keep", "/w/gone"};
    ZervaConfig current = before;
    current.agents.erase(current.agents.begin() + 1);
    current.workspaces = {"/w/keep", "/w/new"};
    // The scan began with the old lists, so its result still holds "gone" and "/w/gone", which the
    // user has removed by now.
    LocalAgentScanResult scanned{before.agents, before.workspaces};
    scanned.agents.push_back(AgentProfile("builtin-new", AgentKind::gemini));
    scanned.workspaces.push_back("/w/found");

    AgentScanMerge::apply(before, current, scanned);
    std::vector<std::string> ids;
    for (const AgentProfile& agent : current.agents)
        ids.push_back(agent.id);
    // "gone" does not come back, while "builtin-new" is added, because it was in neither of the
    // user's lists.
    EXPECT_EQ(ids, (std::vector<std::string>{"keep", "builtin-new"}));
    // The entries of the scan come first, in its order, and the user's new folder follows at the
    // end.
    EXPECT_EQ(current.workspaces, (std::vector<std::string>{"/w/keep", "/w/found", "/w/new"}));
}

// The count adds the running turns to the agents live in rooms, with one agent in each room here:
// one turn and one room give 2. A running turn gives the reason even when a room is busy too, and
// with no work the reason is empty.
TEST_F(ViewModelReloads, ThePowerGuardHearsHowMuchWorkRunsAndWhy) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    ActiveRunSnapshot codexTurn;
    codexTurn.agentName = "Codex";
    struct Case {
        std::vector<ActiveRunSnapshot> runs;
        std::map<std::string, std::vector<SpaceLiveAgentState>> rooms;
        int64_t count;
        const char* reason;
    };
    const Case cases[] = {
        {{codexTurn}, {}, 1, "Codex 正在执行任务"},
        {{},
         {{"r1", {SpaceLiveAgentState{}}}, {"r2", {SpaceLiveAgentState{}}}},
         2,
         "多 Agent 空间协作执行中"},
        {{codexTurn}, {{"r1", {SpaceLiveAgentState{}}}}, 2, "Codex 正在执行任务"},
        {{}, {}, 0, ""},
    };
    for (const Case& c : cases) {
        // The lists are set directly and the guard is then told by hand, so no agent has to run
        // for this.
        vm.setLiveActiveRuns(c.runs);
        vm.setAllSpaceLiveAgents(c.rooms);
        vm.syncPowerGuardState();
        // The guard itself is up to date at once; its report to the view model arrives later,
        // which is why only that one is waited for.
        const HostPowerSnapshot snapshot = vm.powerGuard()->snapshot();
        EXPECT_EQ(snapshot.activeTaskCount, c.count) << c.reason;
        EXPECT_EQ(snapshot.activeReason, c.reason);
        // The guard's report reaches the view model too.
        ASSERT_TRUE(waitFor([&] { return vm.powerSnapshot().activeTaskCount == c.count; })) << c.reason;
    }
    // One hold, taken for the first case and named by its reason.
    ASSERT_EQ(t.power->names.size(), 1u);
    EXPECT_NE(t.power->names.front().find("Codex 正在执行任务"), std::string::npos);
}

// An agent's own conversation, listed from the agent's files and never opened, shows its folder and its
// message count in its row from the first listing; a change of the file is counted afresh.
TEST_F(ViewModelReloads, AnAgentsOwnConversationIsListedWithItsFolderAndCount) {
    ConfigStore().update([](ZervaConfig& config) {
        AgentProfile claude("claude-code", AgentKind::claudeCode);
        claude.enabled = true;
        config.agents = {claude};
    });
    const std::string id = "5b7c2f0e-1a2b-4c3d-9e8f-0a1b2c3d4e5f";
    // Three records, two from the user and one from the assistant, give the count of 3; the folder
    // shown is the last part of /work/web.
    const std::vector<Json> records{testing::claudeUser("fix the build", "/work/web"),
                                    testing::claudeAssistant("fixed"), testing::claudeUser("thanks", "/work/web")};
    const auto file = testing::writeClaudeTranscript(home.path(), "-work-web", id, records);
    ZervaViewModel::Options options;
    // Uses the real reader on the transcript written above, in place of a made-up list.
    options.listNativeSessions = [](AgentKind kind, const std::string& agentID) {
        return NativeSessionReader::listSessions(kind, agentID, std::nullopt);
    };
    TestViewModel t(std::move(options));
    PlaygroundPagePresenter page;
    page.setVm(t.vm.get());
    // Gives an empty text unless there is exactly one row, so the waits below go on while the list
    // is empty and would also fail on a duplicate.
    auto subtitle = [&] {
        const QVariantList rows = page.sessionRows();
        return rows.size() == 1 ? rows.front().toMap().value("subtitle").toString() : QString();
    };
    t.vm->reloadSessions();
    ASSERT_TRUE(waitFor([&] { return subtitle() == "web · 3 条"; })) << subtitle().toStdString();
    EXPECT_FALSE(t.vm->sessionStore()->get(id).has_value()) << "listing imports nothing";

    std::vector<Json> more = records;
    more.push_back(testing::claudeAssistant("you are welcome"));
    // Writes the whole file again with a fourth record; the row must then show 4 and not the
    // earlier count.
    testing::writeText(file, testing::jsonLines(more));
    // The file's age is set by hand, so noticing the change does not depend on how quickly this
    // write follows the first.
    testing::setAge(file, -5);
    t.vm->reloadSessions();
    ASSERT_TRUE(waitFor([&] { return subtitle() == "web · 4 条"; })) << subtitle().toStdString();
    // Detaches the page while the view model still exists.
    page.setVm(nullptr);
}

} // namespace
} // namespace zerva
