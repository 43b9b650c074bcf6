/*
 * Drives a room engine that has no agent coordinator, so posts are stored and streamed but no
 * agent runs. The fixture owns a temporary home, the config and the engine; tests replace the
 * engine through reopen() to read back spaces.json or to slip in a file system that refuses to
 * write or copy. A change has to reach the file before it shows in the room list, the change
 * callback or a stream, and the failure tests check each of these. Tests that plant a spaces.json
 * of their own destroy the engine first.
 */
#include "core/spaces/SpaceOrchestrator.hpp"
#include "core/storage/ConfigStore.hpp"
#include "support/FullDisk.hpp"
#include "support/RoomStreamReader.hpp"
#include "support/TempHome.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace zerva {
namespace {

using namespace std::chrono_literals;
using testing::TempHome;

using testing::eventOf;
using testing::StreamReader;

using testing::eventually;

class SpaceOrchestratorTest : public ::testing::Test {
protected:
    SpaceOrchestratorTest() : config(std::make_shared<ConfigStore>(home.dataRoot())) {
        rooms = std::make_unique<SpaceOrchestrator>(config, nullptr, home.dataRoot());
    }

    // In `rooms = reopen()` the new engine is built, and may read the file, before the assignment
    // destroys the old one.
    std::unique_ptr<SpaceOrchestrator> reopen(std::shared_ptr<FileSystem> fs = makePosixFileSystem()) {
        return std::make_unique<SpaceOrchestrator>(config, nullptr, home.dataRoot(), std::move(fs));
    }
    Path spacesFile() const { return home.dataRoot() / "spaces.json"; }
    // Replaces the whole agent list. The engine shares this config, so a default room made later
    // takes its members from the new list, in this order, even without reopening.
    void setAgents(const std::vector<std::pair<std::string, bool>>& agents) {
        config->update([&](ZervaConfig& c) {
            c.agents.clear();
            for (const auto& [id, enabled] : agents) {
                AgentProfile agent(id, AgentKind::customAgent);
                agent.enabled = enabled;
                c.agents.push_back(agent);
            }
        });
    }

    SpaceRoom makeRoom() { return *rooms->createRoom("Team", "", {"a", "b"}, true, 4); }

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
    // "~" has to resolve to the temporary home, so the expected folder is built from its path.
    const std::string homePath = home.path().string();
    const std::vector<Case> cases = {
        {"  Team  ", "", {"a", "", "b", "a"}, 0, "Team", "", {"a", "b"}, 1},
        {" \u3000 ", "  ", {}, -3, "新建协作空间", "", {}, 1},
        {"X", "~/proj/", {"b"}, 80, "X", homePath + "/proj", {"b"}, 50},
    };
    for (const Case& c : cases) {
        SpaceRoom room = *rooms->createRoom(c.name, c.cwd, c.members, false, c.hops);
        EXPECT_EQ(room.name, c.wantName);
        EXPECT_EQ(room.cwd, c.wantCwd);
        EXPECT_EQ(room.memberAgentIDs, c.wantMembers);
        EXPECT_EQ(room.maxAutoHops, c.wantHops);
        // The returned room is exactly the stored one, dates included. Once a room has been
        // through the file, dates match just to the second.
        EXPECT_EQ(*rooms->getRoom(room.id), room);
    }
    EXPECT_EQ(rooms->listRooms().size(), cases.size() + 1); // and the default room
}

TEST_F(SpaceOrchestratorTest, UpdateChangesOnlyWhatIsGiven) {
    SpaceRoom room = *rooms->createRoom("Team", "/srv/app", {"a"}, true, 4);
    // nullopt leaves a field as it is. A blank name is treated the same way, so a room cannot lose
    // its name.
    auto changed =
        rooms->updateRoom(room.id, std::string("  "), std::nullopt, std::nullopt, false, std::nullopt);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->name, "Team");
    EXPECT_EQ(changed->cwd, "/srv/app");
    EXPECT_EQ(changed->memberAgentIDs, std::vector<std::string>{"a"});
    EXPECT_FALSE(changed->allowAgentHandoff);
    EXPECT_EQ(changed->maxAutoHops, 4);

    // For the folder and the members, blank or empty is a real value that clears the field, unlike
    // for the name. The 99 hops are clamped to 50.
    changed = rooms->updateRoom(room.id, std::nullopt, std::string(" "), std::vector<std::string>{},
                                std::nullopt, 99);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->cwd, "");
    EXPECT_TRUE(changed->memberAgentIDs.empty());
    EXPECT_EQ(changed->maxAutoHops, 50);
    // An empty folder is what puts a room into the isolated workspace mode.
    EXPECT_EQ(SpaceOrchestrator::roomSummaryJSON(*changed, 0, false, {})["workspace_mode"], "pylon_isolated");

    auto unknown =
        rooms->updateRoom("nope", std::string("x"), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), RoomError::unknownRoom());
}

TEST_F(SpaceOrchestratorTest, PostedMessagesAreTrimmedAndKept) {
    SpaceRoom room = makeRoom();
    // A blank text in a known room and a good text for an unknown room get the same refusal.
    for (const auto& [roomID, text] : {std::pair{room.id, std::string(" \n ")}, {"unknown", "hello"}}) {
        auto refused = rooms->postUserMessage(roomID, text, {});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), RoomError::notPosted()) << text;
    }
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
    // Here an unknown room has its own status, 404, while a post to one is folded into the general
    // refusal seen above.
    auto unknown = rooms->clearRoom("unknown");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().status, 404);
}

TEST_F(SpaceOrchestratorTest, MessageJSONLeavesOutEmptyOptionalKeys) {
    SpaceMessage message;
    message.id = "m1";
    message.senderType = SpaceMessage::SenderType::agent;
    // Optional strings that are set but empty count as absent, so both of these keys are missing
    // from the ten that are written.
    message.reasoning = "";
    message.triggeredBySenderName = "";
    // The fraction is cut off, not rounded: 1750000000.7 gives 15:06:40, where rounding would give
    // 15:06:41.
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
    // The ten fixed keys plus four optional ones: the sender's kind, the reasoning, and the name
    // and message id of what triggered it.
    EXPECT_EQ(full.size(), 14u);
    EXPECT_EQ(full["sender_kind"], "claudeCode");
    EXPECT_EQ(full["reasoning"], "why");
}

TEST_F(SpaceOrchestratorTest, StreamStartsWithSnapshotThenEventsAndKeepAlives) {
    SpaceRoom room = makeRoom();
    // Posted before anyone subscribes, so it may appear in the snapshot but not as an event of its
    // own.
    rooms->postUserMessage(room.id, "before", {});
    // Short enough for two keep-alives to arrive within the test. It is set before the
    // subscription that needs it.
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
    // Keep-alives come at their own times among the events, so the wait is for both conditions and
    // not for a fixed number of chunks.
    std::vector<std::string> chunks = reader.waitUntil([&](const std::vector<std::string>& got) {
        return std::any_of(got.begin(), got.end(), isMessage) &&
               std::count(got.begin(), got.end(), keepAlive) >= 2;
    });
    // Starts after the snapshot at index 0. Apart from keep-alives, only the second post may
    // follow; seeing "before" here would mean it was sent twice.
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

    rooms->stopRoom(room.id, true); // nothing ran: no notice
    rooms->clearRoom(room.id);
    EXPECT_TRUE(rooms->deleteRoom(room.id));
    // The chunks are read once the stream has ended, so the list compared below is complete.
    ASSERT_TRUE(reader.waitForEnd());

    std::vector<std::string> types;
    for (const std::string& chunk : reader.chunks())
        types.push_back(eventOf(chunk)["type"]);
    // After the opening snapshot come the effects of stop, clear and delete in that order. The
    // snapshot at index 3 is sent by the clear and so has no messages, and the last "room.idle"
    // belongs to the delete.
    EXPECT_EQ(types,
              (std::vector<std::string>{"snapshot", "room.idle", "room.idle", "snapshot", "room.idle"}));
    EXPECT_TRUE(eventOf(reader.chunks()[3])["room"]["messages"].empty());

    EXPECT_EQ(rooms->subscriberCount(room.id), 0u);
    EXPECT_FALSE(rooms->deleteRoom(room.id));
    // The keep-alive thread ends some time after the last subscriber has gone, so its end is
    // polled for.
    EXPECT_TRUE(eventually([&] { return !rooms->keepAliveThreadRunning(); }));
}

TEST_F(SpaceOrchestratorTest, ACancelledReaderIsDroppedAndTheLastOneStopsTheKeepAliveThread) {
    SpaceRoom room = makeRoom();
    auto first = std::make_unique<StreamReader>(rooms->subscribe(room.id));
    StreamReader second(rooms->subscribe(room.id));
    EXPECT_TRUE(rooms->keepAliveThreadRunning());
    EXPECT_EQ(rooms->subscriberCount(room.id), 2u);

    // Cancelling does not change the count at once. The engine drops the reader a little later,
    // hence the polling here and below.
    first->cancel();
    EXPECT_TRUE(eventually([&] { return rooms->subscriberCount(room.id) == 1; }));
    rooms->postUserMessage(room.id, "still here", {});
    // Index 0 is this reader's snapshot, so the message is chunk 1. It shows that dropping one
    // reader leaves the others connected.
    EXPECT_EQ(eventOf(second.waitForChunks(2)[1])["message"]["content"], "still here");

    second.cancel();
    EXPECT_TRUE(eventually([&] { return rooms->subscriberCount(room.id) == 0; }));
    EXPECT_TRUE(eventually([&] { return !rooms->keepAliveThreadRunning(); }));

    // A later stream starts a new keep-alive thread.
    StreamReader third(rooms->subscribe(room.id));
    // Checks that the thread can be started again after it has stopped, not just once in the
    // engine's life.
    EXPECT_TRUE(rooms->keepAliveThreadRunning());
    EXPECT_EQ(eventOf(third.waitForChunks(1)[0])["type"], "snapshot");
}

TEST_F(SpaceOrchestratorTest, AStalledReaderIsEndedWithANoticeAndTheRoomGoesOn) {
    SpaceRoom room = makeRoom();
    // Forty posts with 200 characters of padding make more than 8000 characters, well past this
    // limit, so a reader that takes nothing is sure to exceed it.
    rooms->setStreamBacklogLimit(4096);
    std::shared_ptr<SSEChunkStream> stalled = rooms->subscribe(room.id); // read only at the end
    StreamReader live(rooms->subscribe(room.id));
    const std::string padding(200, 'x');
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(rooms->postUserMessage(room.id, "message " + std::to_string(i) + padding, {}));

    // What the stalled reader finds: its backlog replaced by the notice, then the end.
    std::vector<std::optional<std::string>> read;
    // Both callbacks must run within next(), as `read` is checked straight afterwards: the notice
    // is already waiting and the stream has already ended.
    for (int i = 0; i < 2; ++i)
        stalled->next([&](std::optional<std::string> chunk) { read.push_back(std::move(chunk)); });
    ASSERT_EQ(read.size(), 2u);
    ASSERT_TRUE(read[0]);
    EXPECT_EQ(eventOf(*read[0]),
              (Json{{"type", "stream.closed"}, {"room_id", room.id}, {"reason", "slow_reader"}}));
    // An empty optional marks the end of the stream.
    EXPECT_FALSE(read[1]);
    EXPECT_TRUE(eventually([&] { return rooms->subscriberCount(room.id) == 1; }));

    // The reader that keeps up saw everything, and the room goes on.
    ASSERT_TRUE(rooms->postUserMessage(room.id, "after", {}));
    // One snapshot, forty posts and "after" make 42 chunks, so the last one is at index 41. The
    // room itself holds 41 messages, as the snapshot is not one.
    std::vector<std::string> chunks = live.waitForChunks(42);
    EXPECT_EQ(eventOf(chunks[41])["message"]["content"], "after");
    EXPECT_EQ(rooms->getRoom(room.id)->messages.size(), 41u);
}

TEST_F(SpaceOrchestratorTest, DestroyingTheOrchestratorEndsOpenStreams) {
    SpaceRoom room = makeRoom();
    StreamReader reader(rooms->subscribe(room.id));
    StreamReader unknown(rooms->subscribe("no-such-room"));
    // Makes sure the stream is open and has delivered its snapshot before the engine is destroyed.
    reader.waitForChunks(1);
    rooms.reset();
    EXPECT_TRUE(reader.waitForEnd());
    EXPECT_TRUE(unknown.waitForEnd());
    EXPECT_TRUE(unknown.chunks().empty()); // no snapshot for a room that does not exist
}

} // namespace
} // namespace zerva

namespace zerva {
namespace {

using testing::readText;
using testing::writeText;

// Returns the names, not the paths, of the files beside `file` that start with its name plus
// ".bak.". Directory order is unspecified, so index 0 means something only when there is exactly
// one.
std::vector<std::string> backupsOf(const Path& file) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
        if (entry.path().filename().string().rfind(file.filename().string() + ".bak.", 0) == 0)
            found.push_back(entry.path().filename().string());
    return found;
}

// Refuses to copy or move files (keeping a damaged file aside) while `refuse` holds.
class RefusingFileSystem : public FileSystemWrapper {
public:
    RefusingFileSystem() : FileSystemWrapper(makePosixFileSystem()) {}
    Status copyFileExclusive(const Path& f, const Path& t, mode_t m) override {
        // Fails before the real file system sees the call, so not even a partial copy is left in
        // the folder.
        if (refuse) return Status::error(Status::Code::ioError, "copy refused");
        return target_->copyFileExclusive(f, t, m);
    }
    Status rename(const Path& f, const Path& t) override {
        if (refuse) return Status::error(Status::Code::ioError, "rename refused");
        return target_->rename(f, t);
    }
    // Holds from the start, so the attempt made while an engine is being constructed is refused
    // too. It is atomic so that a test can switch it even if the engine reads it on another
    // thread.
    std::atomic<bool> refuse{true};
};

TEST_F(SpaceOrchestratorTest, TheDefaultRoomTakesTheFirstFourEnabledAgents) {
    // Without the file the reopened engine starts with no rooms and has to make the default one
    // from the agents set below.
    std::filesystem::remove(spacesFile());
    // The disabled "F" is skipped without using up one of the four places, so "D" still gets in
    // and "E", the fifth enabled agent, does not.
    setAgents({{"A", true}, {"F", false}, {"B", true}, {"C", true}, {"D", true}, {"E", true}});
    rooms = reopen();
    std::vector<SpaceRoom> listed = rooms->listRooms();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "全能 AI 协作空间");
    EXPECT_EQ(listed[0].memberAgentIDs, (std::vector<std::string>{"A", "B", "C", "D"}));
    EXPECT_EQ(listed[0].cwd, "");
    EXPECT_TRUE(listed[0].allowAgentHandoff);
    EXPECT_EQ(listed[0].maxAutoHops, 4);

    // Deleting the only room makes the next listing create a fresh one.
    setAgents({{"A", false}});
    EXPECT_TRUE(rooms->deleteRoom(listed[0].id));
    std::vector<SpaceRoom> again = rooms->listRooms();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0].id, listed[0].id);
    // With no agent enabled, the members come from a fixed list instead of leaving the room empty.
    EXPECT_EQ(again[0].memberAgentIDs, (std::vector<std::string>{"antigravity", "codex", "gpt"}));
    // Returns the room that is already there and does not add a second default.
    EXPECT_EQ(rooms->ensureDefaultRoom().id, again[0].id);
}

TEST_F(SpaceOrchestratorTest, RoomsSurviveARestartNewestFirstInAnOwnerOnlyFile) {
    SpaceRoom older = *rooms->createRoom("Older", "", {"a"}, true, 3);
    SpaceRoom newer = *rooms->createRoom("Newer", "/srv/app", {"b"}, false, 9);
    rooms->postUserMessage(newer.id, "记住我", {});
    // The update moves the older room to the front: rooms are ordered by their last change and not
    // by their creation.
    rooms->updateRoom(older.id, std::string("Older renamed"), std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt);
    const std::vector<SpaceRoom> before = rooms->listRooms();

    struct stat info {};
    ASSERT_EQ(stat(spacesFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string text = readText(spacesFile());
    const Json stored = *loose::parse(text);
    EXPECT_EQ(text, dumpPretty(stored)); // pretty-printed with sorted keys
    // The two rooms made here and the default room.
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0]["name"], "Older renamed"); // changed last
    EXPECT_EQ(stored[1]["name"], "Newer");

    rooms = reopen();
    ASSERT_EQ(rooms->listRooms().size(), before.size());
    for (const SpaceRoom& room : before)
        EXPECT_EQ(Json(*rooms->getRoom(room.id)), Json(room)); // equal up to the stored whole seconds
    EXPECT_EQ(rooms->getRoom(newer.id)->messages.at(0).content, "记住我");
}

TEST_F(SpaceOrchestratorTest, ADamagedFileIsKeptAsideWithOneWarningBeforeTheFirstSave) {
    // Three kinds of damage: text that is not JSON, a room lacking a required key, and a top level
    // that is not an array. One unreadable room condemns the whole file; it is not skipped while
    // the rest is loaded.
    const std::vector<std::string> damaged = {
        "{not json",
        R"([{"id":"r","name":"n","cwd":"","memberAgentIDs":[],"allowAgentHandoff":true,"maxAutoHops":2,)"
        R"("createdAt":"2025-01-01T00:00:00Z","updatedAt":"2025-01-01T00:00:00Z"}])", // no "messages"
        R"({"rooms":[]})",
    };
    for (const std::string& bytes : damaged) {
        rooms.reset();
        // Removes the backup of the previous round, so that the single one counted below belongs
        // to this round.
        for (const std::string& name : backupsOf(spacesFile()))
            std::filesystem::remove(home.dataRoot() / name);
        writeText(spacesFile(), bytes);
        rooms = reopen();

        const std::vector<std::string> backups = backupsOf(spacesFile());
        ASSERT_EQ(backups.size(), 1u) << bytes;
        // The backup has to match byte for byte, since it is the user's only copy once the new
        // file is written.
        EXPECT_EQ(readText(home.dataRoot() / backups[0]), bytes);
        const Json stored = *loose::parse(readText(spacesFile()));
        ASSERT_EQ(stored.size(), 1u); // the default room replaced it
        EXPECT_EQ(stored[0]["name"], "全能 AI 协作空间");

        std::vector<PylonLogEntry> logged;
        // The damage is found while the engine is being made, before any log handler can be set.
        // The warning is therefore held for the first handler, and the second registration must
        // not get it again.
        rooms->setOnLog([&](const PylonLogEntry& entry) { logged.push_back(entry); });
        rooms->setOnLog([&](const PylonLogEntry& entry) { logged.push_back(entry); });
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].level, PylonLogEntry::Level::warning);
        EXPECT_EQ(logged[0].source, "Space");
        EXPECT_NE(logged[0].message.find(backups[0]), std::string::npos) << logged[0].message;
    }

    // A readable file gives no warning.
    rooms = reopen();
    int warnings = 0;
    rooms->setOnLog([&](const PylonLogEntry&) { ++warnings; });
    EXPECT_EQ(warnings, 0);
}

TEST_F(SpaceOrchestratorTest, ADamagedFileThatCannotBeKeptAsideIsNeverOverwritten) {
    rooms.reset();
    writeText(spacesFile(), "[broken");
    auto fs = std::make_shared<RefusingFileSystem>();
    // Loading fails and so does keeping the file aside, but the engine must still come up.
    rooms = reopen(fs);
    auto refused = rooms->createRoom("Not kept", "", {}, true, 2);
    ASSERT_FALSE(refused); // it could not reach the file, so it was not made
    EXPECT_EQ(refused.error().status, 500);
    EXPECT_NE(refused.error().description.find("spaces.json"), std::string::npos)
        << refused.error().description;
    // The damaged bytes stay in place after both the construction and the refused create, as there
    // is no other copy of them.
    EXPECT_EQ(readText(spacesFile()), "[broken");
    EXPECT_TRUE(backupsOf(spacesFile()).empty());
    EXPECT_EQ(rooms->listRooms().size(), 1u); // the default room, kept in memory

    std::vector<std::string> logged;
    rooms->setOnLog([&](const PylonLogEntry& entry) {
        if (entry.level == PylonLogEntry::Level::warning) logged.push_back(entry.message);
    });
    ASSERT_EQ(logged.size(), 1u); // it could not be kept aside
    EXPECT_NE(logged[0].find("spaces.json"), std::string::npos) << logged[0];

    // The next save tries again: it first keeps the damaged bytes aside and only then writes the
    // rooms, including the default one that had lived in memory until now.
    fs->refuse = false;
    SpaceRoom room = *rooms->createRoom("Kept", "", {}, true, 2);
    ASSERT_EQ(backupsOf(spacesFile()).size(), 1u);
    EXPECT_EQ(readText(home.dataRoot() / backupsOf(spacesFile())[0]), "[broken");
    EXPECT_EQ(loose::parse(readText(spacesFile()))->size(), 2u); // the default room and this one
    ASSERT_EQ(logged.size(), 2u);                                // and now where it went
    EXPECT_NE(logged[1].find(backupsOf(spacesFile())[0]), std::string::npos) << logged[1];
    ASSERT_TRUE(rooms->postUserMessage(room.id, "and again", {}));
    // Keeping the file aside happens once. Later saves add neither a backup nor a warning.
    EXPECT_EQ(logged.size(), 2u);
}

TEST_F(SpaceOrchestratorTest, AChangeThatCannotBeWrittenIsRefusedAndLeavesTheRoomsAsTheyWere) {
    auto disk = std::make_shared<testing::FullDisk>();
    rooms = reopen(disk);
    const SpaceRoom room = *rooms->createRoom("Team", "", {"a"}, true, 4);
    ASSERT_TRUE(rooms->postUserMessage(room.id, "kept", {}));
    using Operation = std::function<RoomError(SpaceOrchestrator&)>;
    // Reduces outcomes of different types to a RoomError, with a default one standing for success.
    // That lets all operations share one table and one signature.
    auto failure = [](const auto& outcome) { return outcome ? RoomError{} : outcome.error(); };
    // The order matters, because each operation is refused once and then carried out on the same
    // room. The clear needs the messages posted before it, and the delete comes last because it
    // removes the room.
    const std::vector<std::pair<std::string, Operation>> operations = {
        {"create", [&](SpaceOrchestrator& r) { return failure(r.createRoom("New", "", {}, true, 2)); }},
        {"update",
         [&](SpaceOrchestrator& r) {
             return failure(r.updateRoom(room.id, std::string("Renamed"), std::string("/srv"),
                                         std::vector<std::string>{"b"}, false, 9));
         }},
        {"post", [&](SpaceOrchestrator& r) { return failure(r.postUserMessage(room.id, "lost?", {})); }},
        {"clear", [&](SpaceOrchestrator& r) { return failure(r.clearRoom(room.id)); }},
        {"delete", [&](SpaceOrchestrator& r) { return failure(r.deleteRoom(room.id)); }},
    };
    // Rooms by id: rooms changed within one second may come in either order.
    auto byID = [](const std::vector<SpaceRoom>& list) {
        Json all = Json::object();
        for (const SpaceRoom& r : list)
            all[r.id] = r;
        return all;
    };
    for (const auto& [name, operation] : operations) {
        const std::string before = readText(spacesFile());
        const Json inMemory = byID(rooms->listRooms());
        int changes = 0;
        rooms->setOnRoomsChanged([&] { ++changes; });
        StreamReader reader(rooms->subscribe(room.id));
        reader.waitForChunks(1); // the snapshot

        // The disk is full just for the operation itself. The state before it was read from a
        // healthy disk, and the checks after it run on one.
        disk->full = true;
        const RoomError error = operation(*rooms);
        disk->full = false;
        EXPECT_TRUE(error.isUnsaved()) << name;
        EXPECT_EQ(error.status, 500) << name;
        EXPECT_EQ(error.description.rfind("协作空间未能写入磁盘：", 0), 0u)
            << name << ": " << error.description;
        EXPECT_NE(error.description.find("spaces.json"), std::string::npos)
            << name << ": " << error.description;
        EXPECT_EQ(byID(rooms->listRooms()), inMemory) << name; // nothing ran ahead of the disk
        // The file keeps its old content byte for byte, so a failed write must not leave it cut
        // short or empty.
        EXPECT_EQ(readText(spacesFile()), before) << name;
        EXPECT_EQ(changes, 0) << name;
        for (const std::string& chunk : reader.chunks())
            EXPECT_EQ(chunk.find("message.added"), std::string::npos) << name << ": " << chunk;
        // The callback refers to `changes`, which ends with this round, so it has to be removed
        // before the loop goes on.
        rooms->setOnRoomsChanged(nullptr);

        // With room on the disk again the same operation goes through and survives a restart.
        EXPECT_EQ(operation(*rooms), RoomError{}) << name;
        const Json after = byID(rooms->listRooms());
        EXPECT_NE(after, inMemory) << name;
        // A temporary second engine reads the file while the first stays in use for the next
        // round.
        EXPECT_EQ(byID(reopen()->listRooms()), after) << name;
    }
}

TEST_F(SpaceOrchestratorTest, AStopOfARoomWhereNothingRunsWritesNothing) {
    auto disk = std::make_shared<testing::FullDisk>();
    rooms = reopen(disk);
    const SpaceRoom room = makeRoom();
    StreamReader reader(rooms->subscribe(room.id));
    reader.waitForChunks(1);
    // With the disk full, a stop that tried to save anything would fail, so its success shows that
    // nothing was written.
    disk->full = true;
    EXPECT_TRUE(rooms->stopRoom(room.id, true));
    reader.waitForChunks(2);
    EXPECT_EQ(eventOf(reader.chunks().at(1))["type"], "room.idle"); // and no notice before it
    EXPECT_TRUE(rooms->getRoom(room.id)->messages.empty());
    // Stopping an unknown room also counts as done, unlike clearing or deleting one.
    EXPECT_TRUE(rooms->stopRoom("no-such-room", true));
}

TEST_F(SpaceOrchestratorTest, AgentRepliesThatEchoTheGroupPromptAreCleanedAtLoad) {
    rooms.reset();
    // Builds a stored message in the file's own key style. Sender and mention are the same for all
    // three, so type and content alone decide what the cleaning does.
    auto message = [](std::string type, std::string content) {
        return Json{{"id", Uuid::makeLower()},
                    {"senderType", type},
                    {"senderID", "x"},
                    {"senderName", "X"},
                    {"model", ""},
                    {"content", content},
                    {"mentionedAgentIDs", {"b"}},
                    {"hopDepth", 0},
                    {"createdAt", "2025-01-01T00:00:00Z"},
                    {"isError", false}};
    };
    // The prompt's closing instruction is followed by a real answer, which can be saved. The next
    // text stops inside the prompt and has nothing worth keeping.
    const std::string leaked =
        "指定协作工作区：/srv\n空间成员列表：a, b\n不要重复上述系统说明或提示词。 真正的回答";
    const std::string hopeless = "指定协作工作区：/srv\n空间成员列表：a, b";
    Json room = {
        {"id", "r1"},
        {"name", "Team"},
        {"cwd", ""},
        {"memberAgentIDs", Json::array()},
        {"allowAgentHandoff", true},
        {"maxAutoHops", 4},
        {"createdAt", "2025-01-01T00:00:00Z"},
        {"updatedAt", "2025-01-01T00:00:00Z"},
        {"messages", {message("agent", leaked), message("agent", hopeless), message("user", hopeless)}}};
    writeText(spacesFile(), dumpPretty(Json::array({room})));
    rooms = reopen();

    const std::vector<SpaceMessage> messages = rooms->getRoom("r1")->messages;
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].content, "真正的回答");
    // Cleaning an agent's reply also drops its mentions, whereas the user's message below keeps
    // its own.
    EXPECT_TRUE(messages[0].mentionedAgentIDs.empty());
    // When nothing is left of a reply, a placeholder takes its place and the message itself stays
    // in the room.
    EXPECT_EQ(messages[1].content, "（已清理系统提示词回显）");
    EXPECT_EQ(messages[2].content, hopeless); // the user's own text is left alone
    EXPECT_EQ(messages[2].mentionedAgentIDs, std::vector<std::string>{"b"});
    const Json stored = *loose::parse(readText(spacesFile()));
    EXPECT_EQ(stored[0]["messages"][0]["content"], "真正的回答"); // rewritten at once
    // An echoed prompt is not damage: the file is rewritten in place without a backup.
    EXPECT_TRUE(backupsOf(spacesFile()).empty());
}

TEST_F(SpaceOrchestratorTest, ConcurrentChangesAreAllSaved) {
    constexpr int kThreads = 4, kRoomsEach = 5;
    std::vector<std::thread> threads;
    // Atomic because the callback can run on any of the four threads.
    std::atomic<int> changes{0};
    rooms->setOnRoomsChanged([&] { ++changes; });
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRoomsEach; ++i) {
                SpaceRoom room = *rooms->createRoom("T" + std::to_string(t), "", {}, true, 2);
                rooms->postUserMessage(room.id, "m" + std::to_string(i), {});
                rooms->updateRoom(room.id, std::nullopt, std::nullopt, std::vector<std::string>{"x"},
                                  std::nullopt, std::nullopt);
            }
        });
    for (auto& thread : threads)
        thread.join();
    // Each of the 4 x 5 rooms is created, posted to and updated, which makes 60 calls. Fewer would
    // mean that changes made at the same time had been merged or lost.
    EXPECT_EQ(changes, kThreads * kRoomsEach * 3);

    rooms = reopen();
    const std::vector<SpaceRoom> listed = rooms->listRooms();
    // Twenty rooms and the default one. They come from the file, so a save that wrote an outdated
    // list over another thread's change would show up here.
    EXPECT_EQ(listed.size(), static_cast<size_t>(kThreads * kRoomsEach + 1));
    for (const SpaceRoom& room : listed) {
        if (room.name == "全能 AI 协作空间") continue;
        EXPECT_EQ(room.messages.size(), 1u) << room.name;
        EXPECT_EQ(room.memberAgentIDs, std::vector<std::string>{"x"});
    }
}

TEST_F(SpaceOrchestratorTest, EveryChangeCallsOnRoomsChangedAndUnknownIdsCallNothing) {
    int changes = 0;
    rooms->setOnRoomsChanged([&] { ++changes; });
    SpaceRoom room = makeRoom();
    rooms->updateRoom(room.id, std::string("x"), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    rooms->postUserMessage(room.id, "hi", {});
    rooms->clearRoom(room.id);
    rooms->deleteRoom(room.id);
    // One call each for create, update, post, clear and delete.
    EXPECT_EQ(changes, 5);
    rooms->updateRoom("nope", std::string("x"), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    rooms->clearRoom("nope");
    rooms->deleteRoom("nope");
    rooms->postUserMessage("nope", "hi", {});
    EXPECT_EQ(changes, 5);
}

TEST_F(SpaceOrchestratorTest, ConstructionMakesNoAgentFolderAndSummariesListEveryAgentsWorkspace) {
    setAgents({{"Alpha", true}, {"beta", false}});
    rooms = reopen();
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".zerva")); // made when an agent first works in a room

    SpaceRoom room = *rooms->createRoom("Team", "", {"Alpha"}, true, 2);
    AgentProfile twin("Alpha", AgentKind::codex);
    std::vector<AgentProfile> agents = config->current().agents;
    agents.push_back(twin); // a repeated id keeps the first agent's path
    const Json summary = SpaceOrchestrator::roomSummaryJSON(room, 0, false, agents);
    // Folder names are the ids in lower case, so "Alpha" works in "alpha". "beta" is listed
    // although it is disabled and no member of the room.
    EXPECT_EQ(summary["agent_pylon_workspaces"],
              (Json{{"Alpha", (home.path() / ".zerva/agents/alpha/PYLON").string()},
                    {"beta", (home.path() / ".zerva/agents/beta/PYLON").string()}}));
    EXPECT_EQ(summary["workspace_label"], "PYLON 隔离工作区");
    // Changing the local copy is enough, since the JSON functions are static and describe the room
    // they are given. The label is the last part of the folder's path.
    room.cwd = "/srv/my-app";
    EXPECT_EQ(SpaceOrchestrator::roomDetailJSON(room, {}, false, {})["workspace_label"], "my-app");
}

TEST_F(SpaceOrchestratorTest, TheRoomListTextIsTheDumpOfEveryRoomsSummaryNewestFirst) {
    setAgents({{"Alpha", true}, {"beta", false}});
    rooms = reopen();
    // The quotes here and the Chinese name, check mark and line break below need careful escaping
    // or encoding, where a text written directly could differ from the JSON dump.
    SpaceRoom quiet = *rooms->createRoom("Quiet \"one\"", "/srv/app", {"Alpha"}, false, 3);
    SpaceRoom busy = *rooms->createRoom("忙碌", "", {"Alpha", "beta"}, true, 7);
    ASSERT_TRUE(rooms->postUserMessage(busy.id, "first", {}));
    ASSERT_TRUE(rooms->postUserMessage(busy.id, "newest ✓ \n line", {}));
    const std::vector<AgentProfile> agents = config->current().agents;

    // The reference is built room by room from the public calls, while the text under test comes
    // from listRoomSummaries(). Both must agree byte for byte.
    Json expected = Json::array();
    for (const SpaceRoom& room : rooms->listRooms())
        expected.push_back(SpaceOrchestrator::roomSummaryJSON(room, rooms->liveAgents(room.id).size(),
                                                              rooms->isRoomRunning(room.id), agents));
    ASSERT_GE(expected.size(), 2u);
    const std::string text = SpaceOrchestrator::roomListText(rooms->listRoomSummaries(), agents);
    EXPECT_EQ(text, dumpCompact(Json{{"spaces", expected}}));
    const Json parsed = Json::parse(text);
    // "busy" was posted to last and so comes first.
    EXPECT_EQ(parsed["spaces"][0]["id"], busy.id);
    EXPECT_EQ(parsed["spaces"][0]["message_count"], 2);
    EXPECT_EQ(parsed["spaces"][0]["last_message"], "newest ✓ \n line");
    EXPECT_EQ(SpaceOrchestrator::roomListText({}, agents), R"({"spaces":[]})");
}

TEST_F(SpaceOrchestratorTest, ALargeFileLoadsWhileTheEngineIsMadeAndCallsWaitForIt) {
    std::vector<std::string> ids;
    // One MiB per message, so six rooms bring the file above 6 MiB.
    const std::string longText(1 << 20, 'x');
    for (int i = 0; i < 6; ++i) {
        SpaceRoom room = makeRoom();
        ASSERT_TRUE(rooms->postUserMessage(room.id, longText, {}));
        ids.push_back(room.id);
    }
    rooms.reset();
    // Guards the premise of the test: below this size the file would not reach the limit for
    // loading in the background, and the checks after it would prove little.
    ASSERT_GE(static_cast<int64_t>(std::filesystem::file_size(spacesFile())),
              SpaceOrchestrator::kBackgroundLoadBytes);
    rooms = reopen();
    // The first call gets the stored rooms, never an empty engine or a new default room.
    std::vector<std::string> listed;
    for (const SpaceRoom& room : rooms->listRooms())
        listed.push_back(room.id);
    // Both lists are sorted, because rooms changed within the same second may come in either
    // order.
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> stored = ids;
    // The default room has not been changed since it was made, so it stands last in the file,
    // which is kept newest first. With it there are seven ids to find.
    stored.push_back(
        loose::parse(readText(spacesFile()))->back()["id"].get<std::string>()); // the first default
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(listed, stored);
    EXPECT_EQ(rooms->getRoom(ids[0])->messages.back().content, longText);
}

} // namespace
} // namespace zerva
