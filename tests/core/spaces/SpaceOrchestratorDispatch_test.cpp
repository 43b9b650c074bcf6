/*
 * Runs room conversations from the user's message to the stored replies, with scripted agents in
 * place of real ones. The fixture joins a config, a coordinator that plays the scripts and a
 * SpaceOrchestrator; a test sets scripts with play, posts a message and follows the event stream
 * until the room is idle. Turns run beside the test, so shared variables are locked or atomic and
 * outcomes are waited for, not assumed. What reached the disk is checked by opening a second
 * orchestrator on the same data folder.
 */
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/spaces/RoomTurnPrompt.hpp"
#include "core/spaces/SpaceOrchestrator.hpp"
#include "core/spaces/WorkspaceCheckpointManager.hpp"
#include "core/storage/ConfigStore.hpp"
#include "support/FullDisk.hpp"
#include "support/GitRepo.hpp"
#include "support/RoomStreamReader.hpp"
#include "support/SafetyPolicies.hpp"
#include "support/ScriptedRoomAgents.hpp"
#include "support/TempHome.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <gtest/gtest.h>

namespace zerva {
namespace {

using namespace std::chrono_literals;
using testing::eventOf;
using testing::StreamReader;
using E = AgentTurnEvent;

// Each agent's turn is played by a script the test gives for its id; unknown ids reply "ok".
using Script = testing::AgentScript;

// Blocks a script until its run is asked to stop. The predicate stays false, so only the stop
// request or the 20 second limit ends the wait; the limit keeps a lost stop from hanging the test
// run.
void waitUntilInterrupted(ActiveRun& run) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, run.stopToken(), 20s, [] { return false; });
}

std::vector<std::string> typesOf(const std::vector<std::string>& chunks) {
    std::vector<std::string> types;
    for (const std::string& chunk : chunks)
        types.push_back(eventOf(chunk).value("type", ""));
    return types;
}

// Counts idle events anywhere in the chunks. The reader keeps the chunks of earlier rounds, so a
// test that posts a second message has to wait for two idles, or the first one would satisfy it at
// once.
bool endsIdle(const std::vector<std::string>& chunks, size_t idles = 1) {
    return static_cast<size_t>(std::count_if(chunks.begin(), chunks.end(), [](const std::string& c) {
               return c.find("\"room.idle\"") != std::string::npos;
           })) >= idles;
}

class SpaceDispatchTest : public ::testing::Test {
protected:
    SpaceDispatchTest() : config(std::make_shared<ConfigStore>(home.dataRoot())) {
        // Tests reach agents by position as well as by id: agents[0] is a, agents[1] is b,
        // agents[2] is c. The loop order and the clear before it keep that true.
        config->update([](ZervaConfig& c) {
            c.safetyPolicy = unguardedPolicy();
            c.agents.clear();
            for (const char* id : {"a", "b", "c"}) {
                AgentProfile agent(id, AgentKind::customAgent);
                agent.displayName = std::string("Agent-") + id;
                agent.tagline = "helps";
                agent.enabled = true;
                c.agents.push_back(agent);
            }
        });
        coordinator = testing::makeScriptedCoordinator(scripts);
        rooms = std::make_unique<SpaceOrchestrator>(config, coordinator, home.dataRoot());
    }
    ~SpaceDispatchTest() override {
        // The orchestrator goes first, while the coordinator it was given still exists, and the
        // coordinator then gets up to five seconds to end what is left.
        rooms.reset();
        coordinator->shutdown(5s);
    }

    // Scripts often capture the test's local variables by reference, and these are gone before the
    // fixture's destructor runs. A test must therefore see its turns end before it returns. The
    // map has no lock here, so set an agent's script before posting the message that starts it.
    void play(const std::string& agentID, Script script) { (*scripts)[agentID] = std::move(script); }
    // Dereferences the result, so the room has to exist; after a deletion ask getRoom instead.
    std::vector<SpaceMessage> messages(const std::string& roomID) { return rooms->getRoom(roomID)->messages; }

    testing::TempHome home;
    std::shared_ptr<ConfigStore> config;
    std::shared_ptr<testing::AgentScripts> scripts = std::make_shared<testing::AgentScripts>();
    std::shared_ptr<AgentExecutionCoordinator> coordinator;
    std::unique_ptr<SpaceOrchestrator> rooms;
};

TEST_F(SpaceDispatchTest, AReplyTheDiskRefusesStaysInMemoryWithAWarningAndIsWrittenWithTheNextSave) {
    auto disk = std::make_shared<testing::FullDisk>();
    rooms = std::make_unique<SpaceOrchestrator>(config, coordinator, home.dataRoot(), disk);
    std::mutex logMutex;
    std::vector<std::string> warnings;
    // The log callback may run on a turn's thread, hence the lock here and around the check below.
    rooms->setOnLog([&](const PylonLogEntry& entry) {
        std::lock_guard lock(logMutex);
        if (entry.level == PylonLogEntry::Level::warning) warnings.push_back(entry.message);
    });
    SpaceRoom room = *rooms->createRoom("Team", "", {"a"}, true, 4);
    std::promise<void> diskFilled;
    std::shared_future<void> filled = diskFilled.get_future().share();
    // Holds the reply back until the disk is full. The user's message is saved before that, so
    // only the reply meets the failing write.
    play("a", [filled](AgentTurn& turn) {
        filled.wait();
        turn.onEvent(E::completed("the reply"));
    });
    StreamReader reader(rooms->subscribe(room.id));
    ASSERT_TRUE(rooms->postUserMessage(room.id, "go", {}));
    disk->full = true;
    diskFilled.set_value();
    reader.waitUntil([](const auto& c) { return endsIdle(c); });

    ASSERT_EQ(messages(room.id).size(), 2u); // nobody waited for it: dropping it would lose it
    EXPECT_EQ(messages(room.id)[1].content, "the reply");
    {
        std::lock_guard lock(logMutex);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind("协作空间未能写入磁盘：", 0), 0u) << warnings[0];
    }
    // Reads the rooms from disk through a fresh orchestrator with the ordinary file system. It
    // needs no coordinator because it starts no turns. One stored message against two in memory
    // shows that the reply was not saved.
    auto stored = [&] { return *SpaceOrchestrator(config, nullptr, home.dataRoot()).getRoom(room.id); };
    EXPECT_EQ(stored().messages.size(), 1u);

    disk->full = false;
    // Only the name changes, but the save covers the whole room and so takes the unsaved reply
    // along.
    ASSERT_TRUE(rooms->updateRoom(room.id, std::string("Renamed"), std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt));
    ASSERT_EQ(stored().messages.size(), 2u);
    EXPECT_EQ(stored().messages[1].content, "the reply");
}

TEST_F(SpaceDispatchTest, AMentionedAgentRunsAHiddenTurnWhoseReplyReachesTheStream) {
    SpaceRoom room = *rooms->createRoom("Team", "", {"a", "b", "c"}, true, 4);
    std::mutex seenMutex;
    PylonSession seen;
    std::string prompt;
    play("b", [&](AgentTurn& turn) {
        {
            std::lock_guard lock(seenMutex);
            seen = turn.session;
            prompt = turn.prompt;
        }
        turn.onEvent(E::reasoningDelta("thinking"));
        turn.onEvent(E::textDelta("Hel"));
        turn.onEvent(E::textDelta("lo")); // within 60 ms of the first: no frame of its own
        turn.onEvent(E::completed());
    });
    StreamReader reader(rooms->subscribe(room.id));
    auto posted = rooms->postUserMessage(room.id, "@b 你好", {});
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->targetAgentIDs, std::vector<std::string>{"b"});
    EXPECT_EQ(posted->message.mentionedAgentIDs, std::vector<std::string>{"b"});

    auto chunks = reader.waitUntil([](const auto& c) { return endsIdle(c); });
    // The order is fixed because a single agent runs. No text frame is expected: the two pieces
    // reach the stream joined in the reply, where completed() brings no text of its own and "Hel"
    // and "lo" become "Hello". The indices used below follow this list.
    EXPECT_EQ(typesOf(chunks),
              (std::vector<std::string>{"snapshot", "message.added", "agent.start", "agent.reasoning",
                                        "message.added", "agent.complete", "room.idle"}));
    Json start = eventOf(chunks[2]);
    EXPECT_EQ(start["agent"]["agent_id"], "b");
    EXPECT_EQ(start["agent"]["phase"], "writing");
    EXPECT_EQ(eventOf(chunks[4])["message"]["content"], "Hello");
    EXPECT_EQ(eventOf(chunks[5])["is_running"], false);

    // The script wrote these variables on the turn's thread, so they are read under the same lock.
    std::lock_guard lock(seenMutex);
    EXPECT_EQ(seen.id.rfind("space-" + room.id + "-b-1-0-", 0), 0u) << seen.id;
    EXPECT_EQ(seen.title, "空间 · Team");
    EXPECT_EQ(seen.cwd, SpaceOrchestrator::pylonWorkspacePath(config->current().agents[1]));
    // The agent's isolated folder was made for its first turn, the others' not.
    EXPECT_TRUE(std::filesystem::exists(seen.cwd + "/README.md"));
    EXPECT_FALSE(std::filesystem::exists(SpaceOrchestrator::pylonWorkspacePath(config->current().agents[0])));
    EXPECT_TRUE(SpaceOrchestrator::isRegisteredHiddenSessionID(seen.id));
    EXPECT_EQ(prompt.rfind(
                  "你正在多 AI 群聊协作空间「Team」中以「Agent-b」(ID: b) 的身份发言。\n当前触发来源：用户\n"
                  "专属隔离工作区（PYLON）：",
                  0),
              0u);
    EXPECT_NE(prompt.find("- ID: b | 名称: Agent-b（你自己） — helps"), std::string::npos);
    EXPECT_NE(prompt.find("最近群聊记录：\n[用户]: @b 你好\n\n请直接以「Agent-b」"), std::string::npos);

    auto stored = messages(room.id);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].senderID, "b");
    EXPECT_EQ(stored[1].reasoning, "thinking");
    EXPECT_EQ(stored[1].triggeredByMessageID, posted->message.id);
    EXPECT_FALSE(rooms->isRoomRunning(room.id));
}

TEST_F(SpaceDispatchTest, AgentsThatKeepHandingOffStopAtTheBoundsWithNotices) {
    SpaceRoom room = *rooms->createRoom("Loop", "", {"a", "b", "c"}, true, 3);
    // Each reply mentions all three agents, the sender included, so nothing in the scripts ever
    // ends the exchange. Only the room's own limits can.
    std::atomic<int> turns{0};
    for (const char* id : {"a", "b", "c"})
        play(id, [&](AgentTurn& turn) {
            ++turns;
            turn.onEvent(E::textDelta("passing on to @a @b @c"));
            turn.onEvent(E::completed());
        });
    StreamReader reader(rooms->subscribe(room.id));
    rooms->postUserMessage(room.id, "@a start", {});
    reader.waitUntil([](const auto& c) { return endsIdle(c); });
    // Polled on top of the idle event so that the counts below are taken once the room has really
    // stopped.
    ASSERT_TRUE(testing::eventually([&] { return !rooms->isRoomRunning(room.id); }));

    auto stored = messages(room.id);
    std::map<std::string, int> perAgent;
    int notices = 0;
    for (const SpaceMessage& m : stored) {
        if (m.senderType == SpaceMessage::SenderType::agent) {
            ++perAgent[m.senderID];
            // Bounds are checked here and not exact numbers, because turns in a room without a
            // folder may overlap and finish in varying order. The hop depth may not pass the
            // room's limit of 3, and one reply may call on two agents at most.
            EXPECT_LE(m.hopDepth, 3);
            EXPECT_LE(m.mentionedAgentIDs.size(), 2u);
        }
        if (m.senderID == "handoff") ++notices;
    }
    for (const auto& [agent, count] : perAgent)
        EXPECT_LE(count, 2) << agent;
    // Each turn played must have left exactly one stored reply: none lost at the limits, none
    // stored twice.
    EXPECT_EQ(turns.load(), perAgent["a"] + perAgent["b"] + perAgent["c"]);
    EXPECT_GE(notices, 1);
    // The first reply hands off to the two others, announced right after it.
    ASSERT_GE(stored.size(), 3u);
    // Fixed in spite of the overlap, since only a was asked. It mentions @a @b @c, and without
    // itself that leaves b and c.
    EXPECT_EQ(stored[1].senderID, "a");
    EXPECT_EQ(stored[1].mentionedAgentIDs, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(stored[2].content, "Agent-a 指挥了 @Agent-b @Agent-c 接力处理（第 1 轮）");
    EXPECT_EQ(stored[2].hopDepth, 1);
}

TEST(SpaceHandoffFilterTest, SkipsSenderHoldersFirstHopTargetsBusyAgentsAndUsedEdges) {
    struct Case {
        std::vector<std::string> parsed;
        int64_t hop;
        std::set<std::string> active, initial;
        std::map<std::string, int64_t> counts;
        std::set<std::string> edges;
        std::vector<std::string> expected;
    };
    // The sender is a in each case. In the last one the used edge a->b rules out b, while b->a
    // points the other way and has no effect, so c is the only target left. In the one before it,
    // b has had two turns and is dropped, while c with one may still go.
    const std::vector<Case> cases = {
        {{"b", "c", "d"}, 1, {}, {}, {}, {}, {"b", "c"}},         // two at most, first mentioned
        {{"a", "b"}, 1, {}, {}, {}, {}, {"b"}},                   // never the sender
        {{"b", "c"}, 1, {"b"}, {}, {}, {}, {"c"}},                // running, queued or pending
        {{"b", "c"}, 0, {}, {"b"}, {}, {}, {"c"}},                // the user already asked b
        {{"b", "c"}, 1, {}, {"b"}, {}, {}, {"b", "c"}},           // only on the first hop
        {{"b", "c"}, 1, {}, {}, {{"b", 2}, {"c", 1}}, {}, {"c"}}, // two turns are enough
        {{"b", "c"}, 1, {}, {}, {}, {"a->b", "b->a"}, {"c"}},     // each edge once
    };
    for (const Case& c : cases)
        EXPECT_EQ(RoomTurnPrompt::filterHandoffTargets(c.parsed, "a", c.hop, c.active, c.initial, c.counts,
                                                       c.edges),
                  c.expected);
}

TEST_F(SpaceDispatchTest, StopInterruptsEveryTurnAndLateOutcomesAddNothing) {
    SpaceRoom room = *rooms->createRoom("Team", "", {"a", "b"}, true, 4);
    std::atomic<int> interrupted{0};
    for (const char* id : {"a", "b"})
        play(id, [&](AgentTurn& turn) {
            turn.onEvent(E::textDelta("working"));
            // After the stop the script goes on to send text and a completion, as an agent does
            // that notices the stop late. Neither may reach the room.
            waitUntilInterrupted(*turn.run);
            ++interrupted;
            turn.onEvent(E::textDelta(" late"));
            turn.onEvent(E::completed("late"));
        });
    StreamReader reader(rooms->subscribe(room.id));
    rooms->postUserMessage(room.id, "everyone", {});
    // Each script sends one piece of text before it blocks, so two delta frames mean that both
    // turns are under way when the stop comes.
    reader.waitUntil([](const auto& c) {
        return std::count_if(c.begin(), c.end(), [](const std::string& s) {
                   return s.find("\"agent.delta\"") != std::string::npos;
               }) == 2;
    });
    EXPECT_EQ(rooms->liveAgents(room.id).size(), 2u);
    EXPECT_EQ(rooms->allLiveAgentsByRoom().size(), 1u);

    rooms->stopRoom(room.id, true);
    // Checked without waiting: the room counts as stopped as soon as stopRoom returns, even while
    // the scripts are still winding down.
    EXPECT_FALSE(rooms->isRoomRunning(room.id));
    EXPECT_TRUE(rooms->liveAgents(room.id).empty());
    // Waits until both late completions have been sent. Checked any earlier, the stored messages
    // would not prove that those were ignored.
    ASSERT_TRUE(
        testing::eventually([&] { return interrupted == 2 && coordinator->activeRunSnapshots().empty(); }));

    auto chunks = reader.chunks();
    auto types = typesOf(chunks);
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()),
              (std::vector<std::string>{"message.added", "room.idle"}));
    auto stored = messages(room.id);
    ASSERT_EQ(stored.size(), 2u); // the user message and the notice, no reply
    EXPECT_EQ(stored[1].content, "已停止当前所有正在执行的 Agent");
    EXPECT_EQ(stored[1].senderName, "系统");

    // A fresh message starts from a clean slate.
    play("a", [](AgentTurn& turn) { turn.onEvent(E::completed("again")); });
    rooms->postUserMessage(room.id, "@a once more", {});
    reader.waitUntil([](const auto& c) { return endsIdle(c, 2); });
    EXPECT_EQ(messages(room.id).back().content, "again");
    EXPECT_EQ(rooms->stopAllRooms(false), 0);
}

// Counts the writes of spaces.json; `full` fails them as a full disk would.
class CountingDisk : public testing::FullDisk {
public:
    Status writeFileAtomic(const Path& p, std::string_view d, mode_t m) override {
        // Counts by file name, so writes of other files do not disturb the numbers. The count goes
        // up before the write is tried, which means that a refused write is counted too.
        if (p.filename() == "spaces.json") ++writes;
        return FullDisk::writeFileAtomic(p, d, m);
    }
    std::atomic<int> writes{0};
};

size_t noticesIn(const std::vector<SpaceMessage>& messages) {
    return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [](const SpaceMessage& m) {
        return m.senderType == SpaceMessage::SenderType::system &&
               m.content == "已停止当前所有正在执行的 Agent";
    }));
}

// Three rooms share one store and only the middle one has work. Each way of stopping must write
// once, put one notice in that room and leave its neighbours as they were.
TEST_F(SpaceDispatchTest, AStopLeavesItsNoticeOnlyInTheRoomWhoseTurnItStopped) {
    auto disk = std::make_shared<CountingDisk>();
    rooms = std::make_unique<SpaceOrchestrator>(config, coordinator, home.dataRoot(), disk);
    std::vector<std::string> ids;
    for (const char* name : {"idle", "busy", "also idle"})
        ids.push_back(rooms->createRoom(name, "", {"a"}, true, 4)->id);
    const std::string busy = ids[1];
    play("a", [](AgentTurn& turn) {
        turn.onEvent(E::textDelta("working"));
        waitUntilInterrupted(*turn.run);
    });
    // Returns once the agent is live, so that the stop has a turn to interrupt. A failed ASSERT
    // leaves only this lambda, not the test around it.
    auto startWork = [&] {
        ASSERT_TRUE(rooms->postUserMessage(busy, "@a go", {}));
        ASSERT_TRUE(testing::eventually([&] { return rooms->liveAgents(busy).size() == 1; }));
    };

    // The quit stops every room in one write; an emergency stop stops the rooms with work.
    using Stop = std::function<void(SpaceOrchestrator&)>;
    const std::vector<std::pair<std::string, Stop>> stops = {
        {"quit", [&](SpaceOrchestrator& r) { EXPECT_TRUE(r.stopRooms(ids, true)); }},
        {"emergency stop", [&](SpaceOrchestrator& r) { EXPECT_EQ(r.stopAllRooms(true), 1); }},
    };
    size_t expected = 0;
    for (const auto& [name, stop] : stops) {
        startWork();
        // Read after the work has started, so the write of the user's message is not part of the
        // difference.
        const int before = disk->writes;
        stop(*rooms);
        ++expected;
        EXPECT_EQ(disk->writes - before, 1) << name;
        EXPECT_FALSE(rooms->isRoomRunning(busy)) << name;
        // Opened anew each time to count the notices on disk, not those in memory. They add up in
        // the busy room: one after the first stop, two after the second.
        const std::unique_ptr<SpaceOrchestrator> again =
            std::make_unique<SpaceOrchestrator>(config, nullptr, home.dataRoot());
        for (const std::string& id : ids)
            EXPECT_EQ(noticesIn(again->getRoom(id)->messages), id == busy ? expected : 0u)
                << name << " " << id;
        // The interrupted turn has to be gone before the next round starts, or its run could still
        // be found there.
        ASSERT_TRUE(testing::eventually([&] { return coordinator->activeRunSnapshots().empty(); })) << name;
    }

    // Nothing running: no notice and no write at all.
    const int before = disk->writes;
    EXPECT_TRUE(rooms->stopRooms(ids, true));
    EXPECT_EQ(rooms->stopAllRooms(true), 0);
    EXPECT_EQ(disk->writes, before);
    EXPECT_EQ(noticesIn(messages(busy)), expected);

    // A notice the disk refuses: the stop holds, the room keeps no notice.
    startWork();
    disk->full = true;
    // The result is an error because the notice was not saved, yet the turn has been stopped all
    // the same. Callers must not take this error to mean that the agent is still working. The
    // count stays at two.
    auto stopped = rooms->stopRoom(busy, true);
    disk->full = false;
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().isUnsaved());
    EXPECT_FALSE(rooms->isRoomRunning(busy));
    EXPECT_EQ(noticesIn(messages(busy)), expected);
}

// The room has a folder, so a holds the writer's place while b waits in the queue. The second
// message must end the one and drop the other before c can have its turn.
TEST_F(SpaceDispatchTest, ANewMessageAbandonsRunningAndQueuedTurnsOfTheOldOne) {
    testing::TempDir folder;
    SpaceRoom room = *rooms->createRoom("Repo", folder.path().string(), {"a", "b", "c"}, true, 4);
    std::atomic<int> interrupted{0};
    std::atomic<bool> started{false};
    play("a", [&](AgentTurn& turn) {
        started = true;
        waitUntilInterrupted(*turn.run);
        ++interrupted;
        turn.onEvent(E::completed("stale"));
    });
    rooms->postUserMessage(room.id, "@a @b first", {});
    // Without this wait the second message could arrive before a had begun, and there would be no
    // running turn to abandon.
    ASSERT_TRUE(testing::eventually([&] { return started.load(); }));
    EXPECT_EQ(rooms->activeWriterAgentID(room.id), "a");
    EXPECT_EQ(rooms->queuedAgentIDs(room.id), std::vector<std::string>{"b"});

    StreamReader reader(rooms->subscribe(room.id));
    rooms->postUserMessage(room.id, "@c second", {});
    reader.waitUntil([](const auto& c) { return endsIdle(c); });
    // The stale completion comes only after the interrupt, so both waits are needed before the
    // messages can show that it was dropped.
    ASSERT_TRUE(testing::eventually([&] { return interrupted == 1; }));
    ASSERT_TRUE(testing::eventually([&] { return coordinator->activeRunSnapshots().empty(); }));
    std::vector<std::string> senders;
    for (const SpaceMessage& m : messages(room.id))
        senders.push_back(m.senderID);
    EXPECT_EQ(senders, (std::vector<std::string>{"user", "user", "c"})); // nothing of a or b
    EXPECT_TRUE(rooms->queuedAgentIDs(room.id).empty());
}

TEST_F(SpaceDispatchTest, ApprovalsAndQuestionsOfRoomTurnsNeverWaitForAPerson) {
    config->update([](ZervaConfig& c) {
        c.agents[0].autoApprove = true;
        c.agents[1].autoApprove = false;
    });
    SpaceRoom room = *rooms->createRoom("Team", "", {"a", "b"}, true, 4);
    std::mutex m;
    std::map<std::string, std::string> answers;
    for (const char* id : {"a", "b"})
        play(id, [&, agentID = std::string(id)](AgentTurn& turn) {
            std::promise<std::string> decided;
            auto done = decided.get_future();
            // Registered before the request event is sent, since the room may decide at once and
            // has to find the approval already there. The callback refers to a local promise,
            // which is why the script stays in this scope until the answer is in.
            turn.coordinator->registerPendingApproval(
                "req-" + agentID, turn.session.id, agentID, "Bash", "run", "", "",
                [&decided](bool ok, const std::optional<std::string>& message) {
                    decided.set_value((ok ? "yes:" : "no:") + message.value_or(""));
                },
                turn.run);
            E::ApprovalRequest request;
            request.id = "req-" + agentID;
            request.toolName = "Bash";
            turn.onEvent(request);
            // A decision that never comes gives "none" after ten seconds, so the test fails on the
            // answer and does not hang.
            std::string answer = done.wait_for(10s) == std::future_status::ready ? done.get() : "none";
            {
                std::lock_guard lock(m);
                answers[agentID] = answer;
            }
            turn.onEvent(E::completed(answer));
        });
    StreamReader reader(rooms->subscribe(room.id));
    rooms->postUserMessage(room.id, "@a @b go", {});
    reader.waitUntil([](const auto& c) { return endsIdle(c); });
    std::lock_guard lock(m);
    // Agents with automatic approval are allowed and the others are refused, each with a reason.
    // Both are decided without anyone being asked, and no entry is left pending.
    EXPECT_EQ(answers["a"], "yes:Space 协作模式自动允许");
    EXPECT_EQ(answers["b"], "no:Space 协作模式不支持手动审批，已拒绝");
    EXPECT_TRUE(coordinator->listPendingInteractions().empty());
}

TEST_F(SpaceDispatchTest, StopDuringAPendingApprovalSettlesIt) {
    SpaceRoom room = *rooms->createRoom("Team", "", {"a"}, true, 4);
    std::atomic<bool> registered{false};
    play("a", [&](AgentTurn& turn) {
        // An approval the engine never heard of, as an agent may still hold one when the stop comes.
        turn.coordinator->registerPendingApproval(
            "held", turn.session.id, "a", "Bash", "run", "", "",
            [](bool, const std::optional<std::string>&) {}, turn.run);
        registered = true;
        waitUntilInterrupted(*turn.run);
        turn.onEvent(E::completed("late"));
    });
    rooms->postUserMessage(room.id, "go", {});
    ASSERT_TRUE(testing::eventually([&] { return registered.load(); }));
    EXPECT_EQ(coordinator->listPendingInteractions().size(), 1u);
    // Called without a notice, so the user's message must remain the only one: neither a notice
    // nor the late completion may be added.
    rooms->stopRoom(room.id, false);
    EXPECT_TRUE(coordinator->listPendingInteractions().empty());
    ASSERT_TRUE(testing::eventually([&] { return coordinator->activeRunSnapshots().empty(); }));
    EXPECT_EQ(messages(room.id).size(), 1u);
}

// A room with a folder lets one agent write at a time. The mentions set the order, so b and c are
// announced as queued right after a starts.
TEST_F(SpaceDispatchTest, AFolderRoomRunsOneWriterAtATimeInTargetOrder) {
    testing::TempDir folder;
    SpaceRoom room = *rooms->createRoom("Repo", folder.path().string(), {"a", "b", "c"}, true, 4);
    std::mutex m;
    std::vector<std::string> order;
    std::atomic<int> concurrent{0}, most{0};
    for (const char* id : {"a", "b", "c"})
        play(id, [&, agentID = std::string(id)](AgentTurn& turn) {
            int now = ++concurrent;
            most = std::max(most.load(), now);
            {
                std::lock_guard lock(m);
                order.push_back(agentID + "@" + turn.session.cwd);
            }
            // Lowered before the completion is sent, because that event lets the next writer
            // start. The other way round, two proper turns could look as if they overlapped.
            --concurrent;
            turn.onEvent(E::completed("done " + agentID));
        });
    StreamReader reader(rooms->subscribe(room.id));
    rooms->postUserMessage(room.id, "@a @b @c", {});
    auto chunks = reader.waitUntil([](const auto& c) { return endsIdle(c); });
    auto types = typesOf(chunks);
    // Skips the snapshot at position 0 and takes the next four events. The later ones are left
    // out.
    EXPECT_EQ(std::vector<std::string>(types.begin() + 1, types.begin() + 5),
              (std::vector<std::string>{"message.added", "agent.start", "agent.queued", "agent.queued"}));
    std::lock_guard lock(m);
    // Compared with the path the room itself reports, and not with the one passed in. All three
    // agents must work in that folder, not in folders of their own.
    const std::string cwd = rooms->getRoom(room.id)->cwd;
    EXPECT_EQ(order, (std::vector<std::string>{"a@" + cwd, "b@" + cwd, "c@" + cwd}));
    EXPECT_EQ(most.load(), 1);
    EXPECT_FALSE(rooms->activeWriterAgentID(room.id));
    EXPECT_TRUE(rooms->queuedAgentIDs(room.id).empty());
}

TEST_F(SpaceDispatchTest, RoomTurnsPassTheSafetyGuard) {
    config->update([](ZervaConfig& c) {
        c.safetyPolicy.enabled = true;
        // Queueing per account and the pause between turns are switched off, so the limit of one
        // turn a minute is the only thing that can refuse the second turn.
        c.safetyPolicy.serializePerAccount = false;
        c.safetyPolicy.minIntervalSeconds = 0;
        c.safetyPolicy.maxTurnsPerMinute = 1;
        c.agents[0].kind = AgentKind::claudeCode; // a cloud account, which the cap counts
    });
    SpaceRoom room = *rooms->createRoom("Team", "", {"a"}, true, 4);
    StreamReader reader(rooms->subscribe(room.id));
    rooms->postUserMessage(room.id, "first", {});
    reader.waitUntil([](const auto& c) { return endsIdle(c); });
    rooms->postUserMessage(room.id, "second", {});
    reader.waitUntil([](const auto& c) { return endsIdle(c, 2); });
    auto stored = messages(room.id);
    // Question, reply, question, refusal: a turn that the guard blocks is stored as an error
    // message and still brings the room to idle, so the user sees why nothing ran.
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_FALSE(stored[1].isError);
    EXPECT_TRUE(stored[3].isError) << stored[3].content; // the per-minute cap refused the second turn
}

TEST_F(SpaceDispatchTest, DeletingARoomMidTurnLeavesNoRunStateAndStopsOfUnknownIdsKeepNone) {
    testing::TempDir parent;
    testing::GitRepo repo(parent.path(), "repo");
    repo.write("a.txt", "one\n");
    repo.commitAll("start");
    SpaceRoom room = *rooms->createRoom("Repo", repo.str(), {"a", "b"}, true, 4);
    std::atomic<bool> interrupted{false};
    play("a", [&](AgentTurn& turn) {
        turn.onEvent(E::textDelta("working"));
        waitUntilInterrupted(*turn.run);
        interrupted = true;
        turn.onEvent(E::completed("late"));
    });
    StreamReader reader(rooms->subscribe(room.id));
    // Both kinds of state exist at once here, a running writer and a queued agent, so the deletion
    // has to clear each of them.
    rooms->postUserMessage(room.id, "@a @b edit", {}); // a writes (its git snapshot kept), b waits
    reader.waitUntil([](const auto& c) {
        return std::any_of(c.begin(), c.end(), [](const std::string& s) {
            return s.find("\"agent.delta\"") != std::string::npos;
        });
    });
    EXPECT_EQ(rooms->queuedAgentIDs(room.id), std::vector<std::string>{"b"});
    EXPECT_GT(rooms->runStateEntryCount(), 0u);

    EXPECT_TRUE(rooms->deleteRoom(room.id));
    // Zero straight after the deletion, while the script may still be ending. It is checked again
    // below, once the late completion has come in, because that could recreate an entry for the
    // deleted room.
    EXPECT_EQ(rooms->runStateEntryCount(), 0u);
    ASSERT_TRUE(
        testing::eventually([&] { return interrupted && coordinator->activeRunSnapshots().empty(); }));
    EXPECT_EQ(rooms->runStateEntryCount(), 0u); // the late completion brought nothing back
    EXPECT_FALSE(rooms->getRoom(room.id));

    // A stop for an id that no room has must not create an entry for it, or the state would grow
    // with each unknown id.
    rooms->stopRoom("no-such-room", true);
    EXPECT_EQ(rooms->runStateEntryCount(), 0u);
}

TEST_F(SpaceDispatchTest, AWriterTurnInARepositoryIsCheckpointedAndFollowedByADiffCard) {
    testing::TempDir parent;
    testing::GitRepo repo(parent.path(), "repo");
    repo.write("a.txt", "one\n");
    repo.commitAll("start");
    SpaceRoom room = *rooms->createRoom("Repo", repo.str(), {"a", "b"}, true, 4);
    std::mutex m;
    std::string prompt;
    play("a", [&](AgentTurn& turn) {
        {
            std::lock_guard lock(m);
            prompt = turn.prompt;
        }
        // The file is changed inside the turn, after the checkpoint and before the completion, so
        // the change falls between the two states that the card compares. The prompt was already
        // built by then and shows the state before the edit.
        repo.write("a.txt", "two\n");
        turn.onEvent(E::completed("changed a.txt"));
    });
    play("b", [](AgentTurn& turn) { turn.onEvent(E::failed("boom")); });
    StreamReader reader(rooms->subscribe(room.id));
    rooms->postUserMessage(room.id, "@a @b edit", {});
    reader.waitUntil([](const auto& c) { return endsIdle(c); });

    auto stored = messages(room.id);
    ASSERT_EQ(stored.size(), 4u); // user, a's reply, a's card, b's failure without a card
    EXPECT_EQ(stored[1].senderID, "a");
    EXPECT_EQ(stored[2].senderID, "git-diff");
    // The card is tied to the reply it belongs to, not to the user's message.
    EXPECT_EQ(stored[2].triggeredByMessageID, stored[1].id);
    EXPECT_NE(stored[2].content.find("a.txt"), std::string::npos) << stored[2].content;
    EXPECT_EQ(stored[3].senderID, "b");
    EXPECT_TRUE(stored[3].isError);
    EXPECT_EQ(stored[3].content, "boom");
    auto checkpoints = WorkspaceCheckpointManager::listCheckpoints(repo.str(), 10);
    // The failed turn of b counts too: the checkpoint is taken before it is known how a turn will
    // end.
    EXPECT_EQ(checkpoints.size(), 2u); // one before each writer turn
    std::lock_guard lock(m);
    EXPECT_NE(prompt.find("当前工作区 Git 状态：\n分支: main"), std::string::npos) << prompt;
}

TEST(SpaceGroupPromptTest, RulesFollowTheHopLimitAndHistoryKeepsTheLastSixteen) {
    SpaceRoom room;
    room.name = "R";
    room.maxAutoHops = 2;
    for (int i = 0; i < 20; ++i) {
        SpaceMessage m;
        // Message 10 is a notice inside the part of the history that is kept. The cut comes first
        // and the skip second: the last 16 of 20 messages begin at m4. Were notices dropped first,
        // 19 would be left and the history would begin at m3, which the check below rules out.
        m.senderType = i == 10 ? SpaceMessage::SenderType::system : SpaceMessage::SenderType::user;
        m.senderID = i == 10 ? "system" : "user";
        m.content = "m" + std::to_string(i);
        room.messages.push_back(m);
    }
    AgentProfile self("a", AgentKind::customAgent);
    self.displayName = "A";
    AgentProfile peer("b", AgentKind::customAgent);
    peer.displayName = "B";
    // Hop 0 is shown as round 1 of 2. The second list names the agents asked at the same time,
    // which adds the hint about answering in parallel.
    std::string open =
        RoomTurnPrompt::build(room, self, {self, peer}, {peer}, "/w", true, std::nullopt, "用户", 0);
    EXPECT_NE(open.find("（当前第 1 / 2 轮）。\n并行作答提示：用户本轮同时向 B 发问"), std::string::npos);
    EXPECT_EQ(open.find("[用户]: m3\n"), std::string::npos);
    EXPECT_NE(open.find("最近群聊记录：\n[用户]: m4\n\n[用户]: m5"), std::string::npos);
    EXPECT_NE(open.find("[用户]: m9\n\n[用户]: m11"), std::string::npos); // the notice is skipped
    // Hop 2 equals the room's limit, so the rule about passing work on gives way to the request to
    // answer the user directly. This call also passes a shared folder and a Git status, which
    // change the folder line and add a section before the member list.
    std::string last = RoomTurnPrompt::build(room, self, {self}, {}, "/repo", false, "分支: main", "B", 2);
    EXPECT_NE(last.find("协作规则：当前已达最大接力轮数或已关闭自动互相指挥，请直接对用户作答。\n\n"),
              std::string::npos);
    EXPECT_NE(last.find("指定协作工作区：/repo\n"), std::string::npos);
    EXPECT_NE(last.find("\n当前工作区 Git 状态：\n分支: main\n\n空间成员列表："), std::string::npos);
}

} // namespace
} // namespace zerva
