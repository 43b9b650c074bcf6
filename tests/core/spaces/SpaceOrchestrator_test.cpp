#include "core/spaces/SpaceOrchestrator.hpp"
#include "core/storage/ConfigStore.hpp"
#include "support/TempHome.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

namespace zerva {
namespace {

using namespace std::chrono_literals;
using testing::TempHome;

constexpr auto kDeadline = 10s;

// Reads a room stream on whatever thread delivers its chunks.
class StreamReader {
public:
    explicit StreamReader(std::shared_ptr<SSEChunkStream> stream)
        : stream_(std::move(stream)), state_(std::make_shared<State>()) {
        pull(stream_, state_);
    }
    ~StreamReader() { stream_->cancel(); }

    // The chunks once `done` holds for them; fails the test on timeout.
    template <typename Done> std::vector<std::string> waitUntil(Done done) {
        std::unique_lock lock(state_->mutex);
        bool ok = state_->changed.wait_for(lock, kDeadline, [&] { return done(state_->chunks); });
        EXPECT_TRUE(ok) << "chunks so far: " << state_->chunks.size();
        return state_->chunks;
    }
    std::vector<std::string> waitForChunks(size_t count) {
        return waitUntil([count](const std::vector<std::string>& chunks) { return chunks.size() >= count; });
    }
    bool waitForEnd() {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, kDeadline, [&] { return state_->ended; });
    }
    std::vector<std::string> chunks() {
        std::lock_guard lock(state_->mutex);
        return state_->chunks;
    }
    void cancel() { stream_->cancel(); }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> chunks;
        bool ended = false;
    };
    static void pull(const std::shared_ptr<SSEChunkStream>& stream, const std::shared_ptr<State>& state) {
        stream->next([stream, state](std::optional<std::string> chunk) {
            {
                std::lock_guard lock(state->mutex);
                if (chunk)
                    state->chunks.push_back(std::move(*chunk));
                else
                    state->ended = true;
            }
            state->changed.notify_all();
            if (chunk) pull(stream, state);
        });
    }

    std::shared_ptr<SSEChunkStream> stream_;
    std::shared_ptr<State> state_;
};

Json eventOf(const std::string& chunk) {
    EXPECT_TRUE(chunk.rfind("data: ", 0) == 0 && chunk.size() > 8 && chunk.substr(chunk.size() - 2) == "\n\n")
        << chunk;
    return loose::parse(chunk.substr(6)).value_or(Json());
}

template <typename Predicate> bool eventually(Predicate predicate) {
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

class SpaceOrchestratorTest : public ::testing::Test {
protected:
    SpaceOrchestratorTest() : config(std::make_shared<ConfigStore>(home.dataRoot())) {
        rooms = std::make_unique<SpaceOrchestrator>(config, nullptr, home.dataRoot());
    }

    SpaceRoom makeRoom() { return rooms->createRoom("Team", "", {"a", "b"}, true, 4); }

    TempHome home;
    std::shared_ptr<ConfigStore> config;
    std::unique_ptr<SpaceOrchestrator> rooms;
};

TEST_F(SpaceOrchestratorTest, CreateCleansItsInputs) {
    struct Case {
        std::string name, cwd;
        std::vector<std::string> members;
        int64_t hops;
        std::string wantName, wantCwd;
        std::vector<std::string> wantMembers;
        int64_t wantHops;
    };
    const std::string homePath = home.path().string();
    const std::vector<Case> cases = {
        {"  Team  ", "", {"a", "", "b", "a"}, 0, "Team", "", {"a", "b"}, 1},
        {" \u3000 ", "  ", {}, -3, "新建协作空间", "", {}, 1},
        {"X", "~/proj/", {"b"}, 80, "X", homePath + "/proj", {"b"}, 50},
    };
    for (const Case& c : cases) {
        SpaceRoom room = rooms->createRoom(c.name, c.cwd, c.members, false, c.hops);
        EXPECT_EQ(room.name, c.wantName);
        EXPECT_EQ(room.cwd, c.wantCwd);
        EXPECT_EQ(room.memberAgentIDs, c.wantMembers);
        EXPECT_EQ(room.maxAutoHops, c.wantHops);
        EXPECT_EQ(rooms->getRoom(room.id), room);
    }
    EXPECT_EQ(rooms->listRooms().size(), cases.size());
}

TEST_F(SpaceOrchestratorTest, UpdateChangesOnlyWhatIsGiven) {
    SpaceRoom room = rooms->createRoom("Team", "/srv/app", {"a"}, true, 4);
    auto changed =
        rooms->updateRoom(room.id, std::string("  "), std::nullopt, std::nullopt, false, std::nullopt);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->name, "Team");
    EXPECT_EQ(changed->cwd, "/srv/app");
    EXPECT_EQ(changed->memberAgentIDs, std::vector<std::string>{"a"});
    EXPECT_FALSE(changed->allowAgentHandoff);
    EXPECT_EQ(changed->maxAutoHops, 4);

    changed = rooms->updateRoom(room.id, std::nullopt, std::string(" "), std::vector<std::string>{},
                                std::nullopt, 99);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->cwd, "");
    EXPECT_TRUE(changed->memberAgentIDs.empty());
    EXPECT_EQ(changed->maxAutoHops, 50);
    EXPECT_EQ(SpaceOrchestrator::roomSummaryJSON(*changed, 0, false, {})["workspace_mode"], "pylon_isolated");

    EXPECT_FALSE(
        rooms->updateRoom("nope", std::string("x"), std::nullopt, std::nullopt, std::nullopt, std::nullopt));
}

TEST_F(SpaceOrchestratorTest, PostedMessagesAreTrimmedAndKept) {
    SpaceRoom room = makeRoom();
    EXPECT_FALSE(rooms->postUserMessage(room.id, " \n ", {}));
    EXPECT_FALSE(rooms->postUserMessage("unknown", "hello", {}));
    auto posted = rooms->postUserMessage(room.id, "  hello  ", {"a"});
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->message.content, "hello");
    EXPECT_EQ(posted->message.senderID, "user");
    EXPECT_TRUE(posted->targetAgentIDs.empty()); // nothing is dispatched yet
    Json summary = SpaceOrchestrator::roomSummaryJSON(*rooms->getRoom(room.id), 0, false, {});
    EXPECT_EQ(summary["message_count"], 1);
    EXPECT_EQ(summary["last_message"], "hello");

    rooms->stopRoom(room.id, true);
    ASSERT_TRUE(rooms->clearRoom(room.id));
    EXPECT_TRUE(rooms->getRoom(room.id)->messages.empty());
    EXPECT_FALSE(rooms->clearRoom("unknown"));
}

TEST_F(SpaceOrchestratorTest, MessageJSONLeavesOutEmptyOptionalKeys) {
    SpaceMessage message;
    message.id = "m1";
    message.senderType = SpaceMessage::SenderType::agent;
    message.reasoning = "";
    message.triggeredBySenderName = "";
    message.createdAt = Dates::fromUnixSeconds(1'750'000'000.7);
    Json plain = SpaceOrchestrator::messageJSON(message);
    EXPECT_EQ(plain.size(), 10u);
    EXPECT_EQ(plain["sender_type"], "agent");
    EXPECT_EQ(plain["created_at"], "2025-06-15T15:06:40Z");

    message.senderKind = AgentKind::claudeCode;
    message.reasoning = "why";
    message.triggeredBySenderName = "Codex";
    message.triggeredByMessageID = "m0";
    Json full = SpaceOrchestrator::messageJSON(message);
    EXPECT_EQ(full.size(), 14u);
    EXPECT_EQ(full["sender_kind"], "claudeCode");
    EXPECT_EQ(full["reasoning"], "why");
}

TEST_F(SpaceOrchestratorTest, StreamStartsWithSnapshotThenEventsAndKeepAlives) {
    SpaceRoom room = makeRoom();
    rooms->postUserMessage(room.id, "before", {});
    rooms->setKeepAliveInterval(30ms);
    StreamReader reader(rooms->subscribe(room.id));

    Json snapshot = eventOf(reader.waitForChunks(1)[0]);
    EXPECT_EQ(snapshot["type"], "snapshot");
    EXPECT_EQ(snapshot["room"]["id"], room.id);
    EXPECT_EQ(snapshot["room"]["messages"].size(), 1u);

    rooms->postUserMessage(room.id, "after", {});
    const std::string keepAlive = ": keepalive\n\n";
    auto isMessage = [](const std::string& chunk) {
        return chunk.find("message.added") != std::string::npos;
    };
    std::vector<std::string> chunks = reader.waitUntil([&](const std::vector<std::string>& got) {
        return std::any_of(got.begin(), got.end(), isMessage) &&
               std::count(got.begin(), got.end(), keepAlive) >= 2;
    });
    for (size_t i = 1; i < chunks.size(); ++i) {
        if (chunks[i] == keepAlive) continue;
        Json event = eventOf(chunks[i]);
        EXPECT_EQ(event["type"], "message.added");
        EXPECT_EQ(event["room_id"], room.id);
        EXPECT_EQ(event["message"]["content"], "after");
    }
}

TEST_F(SpaceOrchestratorTest, StopClearAndDeleteAnnounceThemselvesAndDeleteEndsTheStream) {
    SpaceRoom room = makeRoom();
    rooms->postUserMessage(room.id, "hi", {});
    StreamReader reader(rooms->subscribe(room.id)); // default interval: no keep-alive within the test

    rooms->stopRoom(room.id, true);
    rooms->clearRoom(room.id);
    EXPECT_TRUE(rooms->deleteRoom(room.id));
    ASSERT_TRUE(reader.waitForEnd());

    std::vector<std::string> types;
    for (const std::string& chunk : reader.chunks())
        types.push_back(eventOf(chunk)["type"]);
    EXPECT_EQ(types, (std::vector<std::string>{"snapshot", "message.added", "room.idle", "room.idle",
                                               "snapshot", "room.idle"}));
    Json notice = eventOf(reader.chunks()[1])["message"];
    EXPECT_EQ(notice["sender_name"], "系统");
    EXPECT_EQ(notice["content"], "已停止当前所有正在执行的 Agent");
    EXPECT_TRUE(eventOf(reader.chunks()[4])["room"]["messages"].empty());

    EXPECT_EQ(rooms->subscriberCount(room.id), 0u);
    EXPECT_FALSE(rooms->deleteRoom(room.id));
    EXPECT_TRUE(eventually([&] { return !rooms->keepAliveThreadRunning(); }));
}

TEST_F(SpaceOrchestratorTest, ACancelledReaderIsDroppedAndTheLastOneStopsTheKeepAliveThread) {
    SpaceRoom room = makeRoom();
    auto first = std::make_unique<StreamReader>(rooms->subscribe(room.id));
    StreamReader second(rooms->subscribe(room.id));
    EXPECT_TRUE(rooms->keepAliveThreadRunning());
    EXPECT_EQ(rooms->subscriberCount(room.id), 2u);

    first->cancel();
    EXPECT_TRUE(eventually([&] { return rooms->subscriberCount(room.id) == 1; }));
    rooms->postUserMessage(room.id, "still here", {});
    EXPECT_EQ(eventOf(second.waitForChunks(2)[1])["message"]["content"], "still here");

    second.cancel();
    EXPECT_TRUE(eventually([&] { return rooms->subscriberCount(room.id) == 0; }));
    EXPECT_TRUE(eventually([&] { return !rooms->keepAliveThreadRunning(); }));

    // A later stream starts a new keep-alive thread.
    StreamReader third(rooms->subscribe(room.id));
    EXPECT_TRUE(rooms->keepAliveThreadRunning());
    EXPECT_EQ(eventOf(third.waitForChunks(1)[0])["type"], "snapshot");
}

TEST_F(SpaceOrchestratorTest, DestroyingTheOrchestratorEndsOpenStreams) {
    SpaceRoom room = makeRoom();
    StreamReader reader(rooms->subscribe(room.id));
    StreamReader unknown(rooms->subscribe("no-such-room"));
    reader.waitForChunks(1);
    rooms.reset();
    EXPECT_TRUE(reader.waitForEnd());
    EXPECT_TRUE(unknown.waitForEnd());
    EXPECT_TRUE(unknown.chunks().empty()); // no snapshot for a room that does not exist
}

} // namespace
} // namespace zerva
