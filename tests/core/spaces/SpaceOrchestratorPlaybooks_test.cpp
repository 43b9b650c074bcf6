// Playbooks and the arena contests they start.
#include "core/spaces/SpaceOrchestrator.hpp"
#include "core/storage/ConfigStore.hpp"
#include "support/FullDisk.hpp"
#include "support/RoomStreamReader.hpp"
#include "support/SafetyPolicies.hpp"
#include "support/ScriptedRoomAgents.hpp"
#include "support/TempHome.hpp"

#include <algorithm>
#include <future>
#include <gtest/gtest.h>

namespace zerva {
namespace {

using namespace std::chrono_literals;
using E = AgentTurnEvent;

// Replaces the whole agent list of a new config with the given ids, in the given order. The
// display name is derived from the id, so "b" shows up as "Agent-b" in texts meant for the user.
std::shared_ptr<ConfigStore> configWith(const std::filesystem::path& root,
                                        const std::vector<std::pair<std::string, bool>>& agents) {
    auto config = std::make_shared<ConfigStore>(root);
    config->update([&](ZervaConfig& c) {
        c.safetyPolicy = unguardedPolicy();
        c.agents.clear();
        for (const auto& [id, enabled] : agents) {
            AgentProfile agent(id, AgentKind::customAgent);
            agent.displayName = "Agent-" + id;
            agent.enabled = enabled;
            c.agents.push_back(agent);
        }
    });
    return config;
}

TEST(SpacePlaybookKind, RawValuesParseExactlyAndKeepTheirOrder) {
    const std::vector<std::tuple<SpacePlaybookKind, std::string, std::string>> table = {
        {SpacePlaybookKind::freeform, "freeform", "自由协作"},
        {SpacePlaybookKind::redBlueReview, "red-blue-review", "红蓝互审流"},
        {SpacePlaybookKind::tieredCost, "tiered-cost", "省钱分层流"},
        {SpacePlaybookKind::arenaPK, "arena-pk", "Arena 双模型 PK"},
    };
    // Stops the test before the loop could index past the end of allCases, and fails when a kind
    // is added without a row here.
    ASSERT_EQ(SpacePlaybookKinds::allCases.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        const auto& [kind, raw, name] = table[i];
        EXPECT_EQ(SpacePlaybookKinds::allCases[i], kind);
        EXPECT_EQ(SpacePlaybookKinds::rawValue(kind), raw);
        EXPECT_EQ(SpacePlaybookKinds::displayName(kind), name);
        EXPECT_EQ(SpacePlaybookKinds::fromRawValue(raw), kind);
    }
    // Parsing neither trims nor folds case, so a trailing space or a capital letter is enough to
    // be refused.
    for (const char* other : {"", "Freeform", "arena-pk ", "arenaPK", "unknown"})
        EXPECT_FALSE(SpacePlaybookKinds::fromRawValue(other)) << other;
}

// Without a coordinator the engine stores posted messages only, which shows whom a playbook chose.
class PlaybookChoiceTest : public ::testing::Test {
protected:
    PlaybookChoiceTest()
        : config(configWith(home.dataRoot(), {{"a", true}, {"b", true}, {"c", true}, {"d", false}})),
          rooms(std::make_unique<SpaceOrchestrator>(config, nullptr, home.dataRoot())) {}

    // Returns the text of the newest message. A refused run is recorded as a failure and yields an
    // empty text, because the room may be read only from a successful outcome.
    std::string lastText(const RoomOutcome<SpaceOrchestrator::PlaybookResult>& ran) {
        EXPECT_TRUE(ran.ok()) << (ran.ok() ? "" : ran.error().description);
        return ran.ok() && !ran->room.messages.empty() ? ran->room.messages.back().content : "";
    }

    // The order of declaration matters: config and rooms are built from the path of home, and home
    // is destroyed after both of them.
    testing::TempHome home;
    std::shared_ptr<ConfigStore> config;
    std::unique_ptr<SpaceOrchestrator> rooms;
};

TEST_F(PlaybookChoiceTest, ThePoolAndTheWantedAgentsDecideWhoIsAddressed) {
    struct Case {
        std::vector<std::string> members;
        std::optional<std::string> wantedA, wantedB;
        std::string first, second;
    };
    // The rows follow one rule. The pool is the room's enabled members if there are at least two,
    // else every enabled agent. A wanted A counts if it is in the pool, otherwise the pool's first
    // agent is taken; a wanted B must also differ from A. In the third row "d" is disabled, so A
    // becomes "a", and the wanted B "a" then gives way to "b".
    const std::vector<Case> cases = {
        {{"a", "b", "c"}, std::nullopt, std::nullopt, "a", "b"},
        {{"c", "b", "a"}, "b", "c", "b", "c"},
        {{"a", "b", "c"}, "d", "a", "a", "b"},           // disabled A, B equal to A
        {{"a", "b"}, "c", "c", "a", "b"},                // neither is a member of a two-member room
        {{"c"}, "c", std::nullopt, "c", "a"},            // one member: every enabled agent
        {{"a", "d", "zz"}, std::nullopt, "c", "a", "c"}, // one enabled member
        {{}, "b", "b", "b", "a"},
    };
    for (const Case& c : cases) {
        SpaceRoom room = *rooms->createRoom("R", "", c.members, true, 4);
        auto ran =
            rooms->runPlaybook(room.id, SpacePlaybookKind::redBlueReview, " task ", c.wantedA, c.wantedB, "");
        const std::string text = lastText(ran);
        EXPECT_NE(text.find("1. 请 @" + c.first + "（红方"), std::string::npos) << text;
        EXPECT_NE(text.find("交接给 @" + c.second + "（蓝方"), std::string::npos) << text;
        // The template names both agents, yet the message is addressed to the first alone. The
        // second is meant to come in through the hand-off that the text asks for.
        EXPECT_EQ(ran->room.messages.back().mentionedAgentIDs, std::vector<std::string>{c.first});
        EXPECT_FALSE(ran->arena);
    }
}

TEST_F(PlaybookChoiceTest, TheFreeFormPostsTheTrimmedTaskAndTemplatesNameTheirAgents) {
    SpaceRoom room = *rooms->createRoom("R", "", {"a", "b"}, true, 4);
    // The wanted agents "a" and "b" have no influence here: the target comes from the "@b" in the
    // task itself.
    auto ran = rooms->runPlaybook(room.id, SpacePlaybookKind::freeform, "\n  @b look  \n", "a", "b", "");
    EXPECT_EQ(lastText(ran), "@b look");
    EXPECT_EQ(ran->room.messages.back().mentionedAgentIDs,
              std::vector<std::string>{"b"}); // the post's own rule
    // Only the first agent is wanted, so the second role falls to the remaining member "a". The
    // comparison pins the whole template, including its line breaks.
    EXPECT_EQ(
        lastText(rooms->runPlaybook(room.id, SpacePlaybookKind::tieredCost, "t", "b", std::nullopt, "")),
        "【工程模板：省钱分层流】\n任务目标：t\n\n分工要求：\n1. 请 "
        "@b（架构师）仅输出精准的接口设计、改动文件清单"
        "与验收标准，不做大段样板编码；\n2. 随后由 @a（执行者）严格按照上述规格完成具体实现与自测。");
}

TEST_F(PlaybookChoiceTest, RefusalsComeInTheOrderOfTheirCodes) {
    SpaceRoom room = *rooms->createRoom("R", "", {"a"}, true, 4);
    auto expectRefusal = [](const RoomOutcome<SpaceOrchestrator::PlaybookResult>& ran, int code,
                            const std::string& text) {
        // A failed ASSERT leaves just this lambda, before error() is read from a successful
        // outcome. The refusals after it are still checked.
        ASSERT_FALSE(ran.ok());
        EXPECT_EQ(ran.error(), (RoomError{"SpacePlaybook", code, text, 400}));
    };
    // Both the task and the room are wrong here. The blank task has to win, so the order of the
    // checks is part of the contract.
    expectRefusal(rooms->runPlaybook("nope", SpacePlaybookKind::arenaPK, " \n\t", "", "", ""), 1,
                  "请输入任务说明");
    expectRefusal(rooms->runPlaybook("nope", SpacePlaybookKind::freeform, "x", "", "", ""), 2,
                  "未找到协作空间");

    // One enabled agent is too few for a contest, which needs two different contenders, but enough
    // for the review that follows.
    config->update([](ZervaConfig& c) {
        for (AgentProfile& agent : c.agents)
            agent.enabled = agent.id == "a";
    });
    expectRefusal(rooms->runPlaybook(room.id, SpacePlaybookKind::arenaPK, "x", "", "", ""), 4,
                  "Arena 双模型 PK 至少需要 2 位已启用的 Agent");
    // A single agent reviews its own work.
    const std::string text = lastText(
        rooms->runPlaybook(room.id, SpacePlaybookKind::redBlueReview, "x", std::nullopt, std::nullopt, ""));
    EXPECT_NE(text.find("请 @a（红方"), std::string::npos);
    EXPECT_NE(text.find("交接给 @a（蓝方"), std::string::npos);

    config->update([](ZervaConfig& c) {
        for (AgentProfile& agent : c.agents)
            agent.enabled = false;
    });
    // The review above has already posted to this room, so the check below compares counts instead
    // of expecting an empty room.
    const size_t before = rooms->getRoom(room.id)->messages.size();
    expectRefusal(rooms->runPlaybook(room.id, SpacePlaybookKind::freeform, "x", "", "", ""), 3,
                  "空间内暂无可用 Agent");
    EXPECT_EQ(rooms->getRoom(room.id)->messages.size(), before); // nothing posted
}

// Counts the contender scripts that have delivered all their events; a terminal event has registered its
// finisher by the time the script goes on.
class Arrivals {
public:
    void arrive() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    // Returns true once at least `count` scripts have arrived, also when they did so before the
    // call, and false after ten seconds. The predicate guards against wake-ups without a new
    // arrival.
    bool waitFor(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return count_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Counts over the whole life of the fixture and is not reset between contests, so two contests
    // with two scripts each add up to four.
    int count_ = 0;
};

// Contenders played by scripts; the room has no folder, so they work in their isolated workspaces.
class ArenaTest : public ::testing::Test {
protected:
    ArenaTest()
        : config(configWith(home.dataRoot(), {{"a", true}, {"b", true}})),
          coordinator(testing::makeScriptedCoordinator(scripts)),
          rooms(std::make_unique<SpaceOrchestrator>(config, coordinator, home.dataRoot())) {}
    // The engine goes before the coordinator, since its finishers still need to be joined. After
    // storedRoom() the pointer is already empty and the reset does nothing.
    ~ArenaTest() override {
        rooms.reset();
        coordinator->shutdown(5s);
    }

    // Starts a contest between "a" and "b" without waiting for either. A refusal is recorded as a
    // failure, and without a contest the caller gets a default run.
    SpaceArenaRun start(const std::string& roomID) {
        auto ran = rooms->runPlaybook(roomID, SpacePlaybookKind::arenaPK, "task", "a", "b", "");
        EXPECT_TRUE(ran.ok());
        return ran.ok() && ran->arena ? *ran->arena : SpaceArenaRun();
    }
    // The room as stored once `turns` scripts and their finishers have ended (the engine joins the finishers
    // when it goes).
    SpaceRoom storedRoom(const std::string& roomID, int turns) {
        EXPECT_TRUE(arrivals->waitFor(turns));
        rooms.reset();
        coordinator->shutdown(5s);
        // A new engine reads the room back, so the tests see what reached the disk and not what
        // the old engine held in memory. It has no coordinator and so starts no agents.
        return *SpaceOrchestrator(config, nullptr, home.dataRoot()).getRoom(roomID);
    }

    testing::TempHome home;
    std::shared_ptr<ConfigStore> config;
    std::shared_ptr<Arrivals> arrivals = std::make_shared<Arrivals>();
    // Shared with the coordinator, which is why a test can fill in its scripts after the fixture
    // is built. They must be in place before start().
    std::shared_ptr<testing::AgentScripts> scripts = std::make_shared<testing::AgentScripts>();
    std::shared_ptr<AgentExecutionCoordinator> coordinator;
    std::unique_ptr<SpaceOrchestrator> rooms;
};

TEST_F(ArenaTest, StreamedTextWinsAndOnlyTheFirstTerminalEventCounts) {
    (*scripts)["a"] = [arrivals = arrivals](AgentTurn& turn) {
        // The two deltas join to "streamed reply", which is kept in preference to the text of the
        // completion. The failure that follows must not change the status "done".
        turn.onEvent(E::textDelta("streamed "));
        turn.onEvent(E::textDelta("reply"));
        turn.onEvent(E::completed("the completion's own text"));
        turn.onEvent(E::failed("too late"));
        arrivals->arrive();
    };
    (*scripts)["b"] = [arrivals = arrivals](AgentTurn& turn) {
        // With no delta before it, the completion's text becomes the summary, trimmed to "final
        // only". The second completion must be ignored.
        turn.onEvent(E::completed("  final only  "));
        turn.onEvent(E::completed("again"));
        arrivals->arrive();
    };
    SpaceRoom room = *rooms->createRoom("R", "", {"a", "b"}, true, 4);
    SpaceArenaRun run = start(room.id);
    ASSERT_EQ(run.candidates.size(), 2u);
    EXPECT_EQ(run.repoPath, "");

    SpaceRoom stored = storedRoom(room.id, 2);
    ASSERT_TRUE(stored.activeArena);
    const auto& candidates = stored.activeArena->candidates;
    EXPECT_EQ((std::pair{candidates[0].status, candidates[0].summary}),
              (std::pair<std::string, std::string>{"done", "streamed reply"}));
    EXPECT_EQ((std::pair{candidates[1].status, candidates[1].summary}),
              (std::pair<std::string, std::string>{"done", "final only"}));
    // Each contender posts one result under a sender name containing " · Arena". More than two
    // would mean that a repeated terminal event had posted again.
    const auto results =
        std::count_if(stored.messages.begin(), stored.messages.end(), [](const SpaceMessage& m) {
            return m.senderName.find(" · Arena") != std::string::npos;
        });
    EXPECT_EQ(results, 2);
}

TEST_F(ArenaTest, AContenderOfAReplacedContestChangesNothing) {
    // Holds back contender "a" of both contests until the second has replaced the first. Without
    // it the first "a" could finish while its contest was still the current one.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    (*scripts)["a"] = [released, arrivals = arrivals](AgentTurn& turn) {
        released.wait_for(10s);
        // Answers with its own session id, so the stored summary tells which of the two contests
        // it came from.
        turn.onEvent(E::completed(turn.session.id));
        arrivals->arrive();
    };
    (*scripts)["b"] = [arrivals = arrivals](AgentTurn& turn) {
        turn.onEvent(E::completed("b"));
        arrivals->arrive();
    };
    SpaceRoom room = *rooms->createRoom("R", "", {"a", "b"}, true, 4);
    SpaceArenaRun first = start(room.id);
    SpaceArenaRun second = start(room.id);
    release.set_value();

    // Two contests with two contenders each make four arrivals. The replaced ones must have ended
    // too, or their late results could go unnoticed.
    SpaceRoom stored = storedRoom(room.id, 4);
    ASSERT_TRUE(stored.activeArena);
    EXPECT_EQ(stored.activeArena->id, second.id);
    // A contender's session id is made of a fixed prefix, the first eight characters of the
    // contest's id and the agent's id.
    const std::string firstSession = "space-arena-" + first.id.substr(0, 8) + "-a";
    const std::string secondSession = "space-arena-" + second.id.substr(0, 8) + "-a";
    EXPECT_EQ(stored.activeArena->candidates[0].summary, secondSession);
    for (const SpaceMessage& message : stored.messages)
        EXPECT_EQ(message.content.find(firstSession), std::string::npos) << message.content;
    // Replacing a contest does not take its sessions off the hidden list.
    EXPECT_TRUE(SpaceOrchestrator::isRegisteredHiddenSessionID(firstSession));
}

TEST_F(ArenaTest, AContenderAsksNobodyAndItsOwnSessionStaysHidden) {
    (*scripts)["a"] = [arrivals = arrivals](AgentTurn& turn) {
        turn.onEvent(E::externalSessionID("arena-native-a"));
        std::promise<std::string> decided;
        auto done = decided.get_future();
        // Registered before the event announces it, so that the request already exists when the
        // engine comes to answer it.
        turn.coordinator->registerPendingApproval(
            "req-a", turn.session.id, "a", "Bash", "run", "", "",
            [&decided](bool ok, const std::optional<std::string>& message) {
                // Packs verdict and message into one string, such as "no:" plus the reason, which
                // the completion then carries into the candidate's summary.
                decided.set_value((ok ? "yes:" : "no:") + message.value_or(""));
            },
            turn.run);
        E::ApprovalRequest request;
        request.id = "req-a";
        request.toolName = "Bash";
        turn.onEvent(request);
        // The turn completes only after the answer has come. If nobody decides within ten seconds,
        // the summary reads "none" and the check below fails.
        turn.onEvent(E::completed(done.wait_for(10s) == std::future_status::ready ? done.get() : "none"));
        arrivals->arrive();
    };
    config->update([](ZervaConfig& c) { c.agents[0].autoApprove = false; }); // the agent's setting decides
    SpaceRoom room = *rooms->createRoom("R", "", {"a", "b"}, true, 4);
    start(room.id);
    // Waits for one arrival only: "b" has no script in this test and would not be counted.
    SpaceRoom stored = storedRoom(room.id, 1);
    EXPECT_EQ(stored.activeArena->candidates[0].summary, "no:Space 协作模式不支持手动审批，已拒绝");
    EXPECT_TRUE(SpaceOrchestrator::isRegisteredHiddenSessionID("arena-native-a"));
}

TEST_F(ArenaTest, AContestOrAnAdoptionThatCannotBeWrittenIsRefusedAndStartsNothing) {
    auto disk = std::make_shared<testing::FullDisk>();
    // Swaps the fixture's engine for one that writes through a disk the test can fill. The
    // coordinator and its scripts stay the same.
    rooms = std::make_unique<SpaceOrchestrator>(config, coordinator, home.dataRoot(), disk);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (const char* id : {"a", "b"})
        (*scripts)[id] = [released, arrivals = arrivals](AgentTurn& turn) {
            released.wait_for(10s); // a contender started by mistake keeps the engine busy
            turn.onEvent(E::completed("done"));
            arrivals->arrive();
        };
    SpaceRoom room = *rooms->createRoom("R", "", {"a", "b"}, true, 4);
    disk->full = true;
    auto refused = rooms->runPlaybook(room.id, SpacePlaybookKind::arenaPK, "task", "a", "b", "");
    disk->full = false;
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().isUnsaved()) << refused.error().description;
    // The refused contest must leave nothing behind in memory either: no running contender and no
    // active arena on the room.
    EXPECT_FALSE(rooms->hasWork());
    EXPECT_FALSE(rooms->getRoom(room.id)->activeArena);

    start(room.id);
    release.set_value();
    ASSERT_TRUE(arrivals->waitFor(2));
    // An arrival says that a script has ended, not that its result is stored. Counting messages
    // before the finishers are done would make the later comparison unreliable.
    ASSERT_TRUE(testing::eventually([&] { return !rooms->hasWork(); })); // both results are stored
    const size_t before = rooms->getRoom(room.id)->messages.size();
    disk->full = true;
    auto notAdopted = rooms->adoptArenaWinner(room.id, "b");
    disk->full = false;
    ASSERT_FALSE(notAdopted.ok());
    EXPECT_TRUE(notAdopted.error().isUnsaved());
    // The adoption is undone as a whole: neither the winner's mark nor an extra message may remain
    // when the write fails.
    EXPECT_FALSE(rooms->getRoom(room.id)->activeArena->adoptedAgentID);
    EXPECT_EQ(rooms->getRoom(room.id)->messages.size(), before);
}

TEST_F(ArenaTest, AdoptionRefusesWithoutAContestOrForAStranger) {
    SpaceRoom room = *rooms->createRoom("R", "", {"a", "b"}, true, 4);
    // The missing contest is reported before the candidate is looked at, so "a", a member of the
    // room, gets code 1 here.
    auto refused = rooms->adoptArenaWinner(room.id, "a");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), (RoomError{"SpaceArena", 1, "当前空间没有待采纳的 Arena PK 结果", 400}));
    start(room.id);
    refused = rooms->adoptArenaWinner(room.id, "c");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), (RoomError{"SpaceArena", 2, "未找到对应的候选方案", 400}));
    // Nothing has waited for the contenders, so an adoption has to work whether or not their
    // results are in. The refused stranger before it must not have used up the contest.
    auto adopted = rooms->adoptArenaWinner(room.id, "b");
    ASSERT_TRUE(adopted.ok());
    EXPECT_EQ(*adopted, (Json{{"ok", true}, {"winner_agent_id", "b"}, {"summary", "已采纳 Agent-b 的方案"}}));
    EXPECT_EQ(rooms->getRoom(room.id)->activeArena->adoptedAgentID, "b");
}

} // namespace
} // namespace zerva
