/*
 * Checks the bytes, the order, the reuse of kept texts and the failure handling of the rooms' JSON
 * file. The former* helpers build the expected tree key by key, and formerFile sorts and collects
 * it, so the encoder's output can be compared as text. The data comes from trickyRooms, whose
 * strings and times reach escaping, broken UTF-8 and sort ties. The later tests drive a RoomFile
 * through numbered writes in a temporary folder, through a file system that refuses writes or
 * copies on demand, and read the result back with a separate reader.
 */
#include "core/spaces/RoomFile.hpp"
#include "support/FullDisk.hpp"
#include "support/TempHome.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>

namespace zerva {
namespace {

// The rooms' Json form as it was built key by key before the file was written from the records, so the
// file's bytes are checked against that encoder and not only against today's field lists.
Json formerCandidate(const SpaceArenaCandidate& c) {
    Json j = Json::object();
    j["agentID"] = c.agentID;
    j["displayName"] = c.displayName;
    j["worktreePath"] = c.worktreePath;
    j["branch"] = c.branch;
    j["status"] = c.status;
    j["summary"] = c.summary;
    j["diffStat"] = c.diffStat;
    // An empty optional leaves its key out instead of writing null. An exit code of 0 is a value
    // and is written, as the third contender in arena checks.
    if (c.verifyExitCode) j["verifyExitCode"] = *c.verifyExitCode;
    j["verifyOutput"] = c.verifyOutput;
    return j;
}

Json formerArena(const SpaceArenaRun& r) {
    Json j = Json::object();
    j["id"] = r.id;
    j["prompt"] = r.prompt;
    j["repoPath"] = r.repoPath;
    j["verifyCommand"] = r.verifyCommand;
    // Set before the loop so that a run without contenders still has an empty array; without this
    // line the key would be missing from the tree.
    j["candidates"] = Json::array();
    for (const SpaceArenaCandidate& c : r.candidates)
        j["candidates"].push_back(formerCandidate(c));
    if (r.adoptedAgentID) j["adoptedAgentID"] = *r.adoptedAgentID;
    j["createdAt"] = Dates::toIso8601(r.createdAt);
    return j;
}

Json formerMessage(const SpaceMessage& m) {
    Json j = Json::object();
    j["id"] = m.id;
    j["senderType"] = rawValue(m.senderType);
    j["senderID"] = m.senderID;
    j["senderName"] = m.senderName;
    if (m.senderKind) j["senderKind"] = rawValue(*m.senderKind);
    j["model"] = m.model;
    j["content"] = m.content;
    if (m.reasoning) j["reasoning"] = *m.reasoning;
    j["mentionedAgentIDs"] = m.mentionedAgentIDs;
    if (m.triggeredBySenderName) j["triggeredBySenderName"] = *m.triggeredBySenderName;
    if (m.triggeredByMessageID) j["triggeredByMessageID"] = *m.triggeredByMessageID;
    j["hopDepth"] = m.hopDepth;
    j["createdAt"] = Dates::toIso8601(m.createdAt);
    j["isError"] = m.isError;
    return j;
}

Json formerRoom(const SpaceRoom& r) {
    Json j = Json::object();
    j["id"] = r.id;
    j["name"] = r.name;
    j["cwd"] = r.cwd;
    j["memberAgentIDs"] = r.memberAgentIDs;
    j["allowAgentHandoff"] = r.allowAgentHandoff;
    j["maxAutoHops"] = r.maxAutoHops;
    j["createdAt"] = Dates::toIso8601(r.createdAt);
    j["updatedAt"] = Dates::toIso8601(r.updatedAt);
    j["messages"] = Json::array();
    for (const SpaceMessage& m : r.messages)
        j["messages"].push_back(formerMessage(m));
    if (r.activeArena) j["activeArena"] = formerArena(*r.activeArena);
    return j;
}

Timestamp at(double unixSeconds) {
    return Dates::fromUnixSeconds(unixSeconds);
}

// Every control character, NUL included, and DEL, which stays as it is.
std::string controls() {
    // Grown one char at a time because the first one is NUL, at which a string built from a C
    // literal would end.
    std::string text;
    for (int c = 0; c < 0x20; ++c)
        text += static_cast<char>(c);
    return text + "\x7f";
}

// A message with each optional field set, and with content that needs escaping. The reasoning is
// present but empty, so its key must be written as an empty string, which tells it apart from the
// absent one in noOptional.
SpaceMessage everyOptional() {
    SpaceMessage m;
    m.id = "m-\"quoted\"";
    m.senderType = SpaceMessage::SenderType::agent;
    m.senderID = "codex";
    m.senderName = "Codex \\ 助手";
    m.senderKind = AgentKind::codex;
    m.model = "gpt-5";
    m.content = "```\nprint(\"hi\\n\")\n```\t" + controls();
    m.reasoning = "";
    m.mentionedAgentIDs = {"claude-code", "", "中文"};
    m.triggeredBySenderName = "你";
    m.triggeredByMessageID = "m1";
    // The largest 64-bit value, which a detour through a double would round; noOptional has -1 for
    // the sign.
    m.hopDepth = std::numeric_limits<int64_t>::max();
    m.createdAt = at(1'750'000'100);
    m.isError = true;
    return m;
}

SpaceMessage noOptional(std::string content) {
    SpaceMessage m;
    m.id = "m2";
    m.senderType = SpaceMessage::SenderType::system;
    m.senderID = "system";
    m.senderName = "系统";
    m.content = std::move(content);
    m.hopDepth = -1;
    m.createdAt = at(0);
    return m;
}

SpaceArenaRun arena(bool everything) {
    SpaceArenaRun run{"run-1", "修复 \"bug\"", "/w/repo",        "make test && echo \\ok",
                      {},      std::nullopt,   at(1'750'000'000)};
    if (!everything) return run; // no contenders, no winner
    run.adoptedAgentID = "codex";
    // The exit codes cover the smallest 32-bit int, none at all and zero. The smallest is spelled
    // as a subtraction because 2147483648 does not fit an int, so its negation would have a wider
    // type. The last verify output is not valid UTF-8 and ends inside a multi-byte character.
    run.candidates = {
        {"codex", "Codex", "/w/lane-a", "zerva/a", "done", "ok\n两行", "1 file", -2147483647 - 1, controls()},
        {"claude-code", "Claude", "/w/b", "", "running", "", "", std::nullopt, ""},
        {"gemini", "Gemini 😀", "/w/c", "zerva/c", "failed", "", "", 0, "\xff broken \xe4\xb8"},
    };
    return run;
}

// Rooms picked for their strings and for their times. By newest change and then newest creation
// they sort as invalid (1'760'000'000), unicode, controls, long (2), empty (0). The unicode and
// controls rooms share the change time 1'750'000'200, so their creation times 1'700'000'000 and
// 1'600'000'000 decide. Tests use the positions in the returned list, so a new room belongs at the
// end.
std::vector<SpaceRoom> trickyRooms() {
    SpaceRoom empty{"", "", "", {}, false, 0, at(0), at(0), {}, std::nullopt};
    SpaceRoom unicode{"r-unicode",
                      "全能 AI 协作空间 😀 e\xcc\x81 \xe2\x80\xa8",
                      "/home/用户/项目 with space",
                      {"codex", "claude-code"},
                      true,
                      12,
                      at(1'700'000'000),
                      at(1'750'000'200),
                      {noOptional("中文\n\"引号\"\\反斜杠"), everyOptional()},
                      arena(true)};
    SpaceRoom controlRoom{
        "r-controls", controls(),        "C:\\\\share\\path", {"a\"b", "c\\d"},         false,
        50,           at(1'600'000'000), at(1'750'000'200),   {noOptional(controls())}, arena(false)};
    // Bytes that are not UTF-8, each broken in its own way: a stray continuation byte in the id,
    // an overlong form in the name, a surrogate in the member list, a cut-off character at the end
    // of one message and a code point past the last valid one in another.
    SpaceRoom invalid{"r-invalid\x80",
                      "bad \xc0\xaf overlong",
                      "",
                      {"\xed\xa0\x80"},
                      true,
                      1,
                      at(1'650'000'000),
                      at(1'760'000'000),
                      {noOptional("truncated at the end \xe4"), noOptional("\xf4\x90\x80\x80 beyond")},
                      std::nullopt};
    SpaceRoom longText{"r-long", "long", "", {"codex"}, true, 4, at(1), at(2), {}, std::nullopt};
    std::string text;
    while (text.size() < 100'000)
        text += "a line of an agent's answer with \"code\" and 中文 in it;\n";
    longText.messages = {noOptional(text), everyOptional()};
    return {empty, unicode, controlRoom, invalid, longText};
}

// The result borrows the rooms: it is valid only while the vector lives and does not grow or
// shrink. Callers here take new pointers after each change to the list.
std::vector<const SpaceRoom*> pointers(const std::vector<SpaceRoom>& rooms) {
    std::vector<const SpaceRoom*> out;
    for (const SpaceRoom& room : rooms)
        out.push_back(&room);
    return out;
}

// Sorted as the file is: newest change first, then newest creation, ties in the order given.
Json formerFile(std::vector<const SpaceRoom*> rooms) {
    // The sort must be stable, since rooms with equal times keep the order given. The vector of
    // pointers is a copy, so the caller's order stays as it was.
    std::stable_sort(rooms.begin(), rooms.end(),
                     [](const SpaceRoom* a, const SpaceRoom* b) { return RoomFile::newerFirst(*a, *b); });
    Json list = Json::array();
    for (const SpaceRoom* room : rooms)
        list.push_back(formerRoom(*room));
    return list;
}

TEST(RoomFileEncoding, TreeFormIsTheFormerOne) {
    for (const SpaceRoom& room : trickyRooms())
        EXPECT_EQ(Json(room), formerRoom(room)) << room.id;
}

TEST(RoomFileEncoding, EachTrickyRoomIsWrittenAsTheTreeDumpWritesIt) {
    for (const SpaceRoom& room : trickyRooms()) {
        const std::string text = RoomFile::encode(std::vector<const SpaceRoom*>{&room});
        // Compared both with the key-by-key tree and with today's tree, so a field that the
        // encoder and today's conversion both got wrong would still show in the first line.
        EXPECT_EQ(text, dumpPretty(Json::array({formerRoom(room)}))) << room.id;
        EXPECT_EQ(text, dumpPretty(Json::array({Json(room)}))) << room.id;
    }
}

TEST(RoomFileEncoding, AllRoomsTogetherInTheFileOrder) {
    const std::vector<SpaceRoom> rooms = trickyRooms();
    EXPECT_EQ(RoomFile::encode(pointers(rooms)), dumpPretty(formerFile(pointers(rooms))));
    // No rooms must give the dump of an empty array, not an empty text.
    EXPECT_EQ(RoomFile::encode(std::vector<const SpaceRoom*>{}), dumpPretty(Json::array()));
}

TEST(RoomFileEncoding, ValidTextReadsBackAsTheSameRooms) {
    std::vector<SpaceRoom> rooms = trickyRooms();
    // The room with broken bytes is taken out because its text cannot come back equal: JSON text
    // has to be valid UTF-8, so such bytes do not survive the trip.
    rooms.erase(std::remove_if(rooms.begin(), rooms.end(),
                               [](const SpaceRoom& r) { return r.id == "r-invalid\x80"; }),
                rooms.end());
    // The test for contenders keeps pop_back away from an empty vector, where it would be
    // undefined. Of the rooms left, the controls room has an arena without contenders and the
    // unicode room loses its third.
    for (SpaceRoom& room : rooms)
        if (room.activeArena && !room.activeArena->candidates.empty())
            room.activeArena->candidates.pop_back(); // its verify output is not UTF-8
    const std::optional<Json> parsed = loose::parse(RoomFile::encode(pointers(rooms)));
    ASSERT_TRUE(parsed);
    std::vector<SpaceRoom> read;
    for (const Json& room : *parsed)
        read.push_back(room.get<SpaceRoom>());
    // Taken after the edits above. The file is in sorted order, so the originals have to be sorted
    // the same way before they are compared position by position.
    std::vector<const SpaceRoom*> sorted = pointers(rooms);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const SpaceRoom* a, const SpaceRoom* b) { return RoomFile::newerFirst(*a, *b); });
    ASSERT_EQ(read.size(), sorted.size());
    for (size_t i = 0; i < read.size(); ++i)
        EXPECT_EQ(read[i], *sorted[i]) << sorted[i]->id;
}

TEST(RoomFileEncoding, RoomsWrittenFromTheRecordsHoldTheSameBytesAppendedMessagesIncluded) {
    const std::vector<SpaceRoom> rooms = trickyRooms();
    SpaceMessage notice = noOptional("已停止当前所有正在执行的 Agent");
    notice.createdAt = at(1'800'000'000);
    std::vector<RoomFile::Entry> entries;
    std::vector<SpaceRoom> expected;
    for (size_t i = 0; i < rooms.size(); ++i) {
        const bool noted = i % 2 == 1; // the long room too
        // An entry may carry a message to append without the room itself being changed. The
        // expected copy gets the message at its end and the message's time as its change time.
        // That time, 1'800'000'000, is later than the other rooms' times, so noted rooms also move
        // to the front of the file and are ordered among themselves by creation.
        entries.push_back({&rooms[i], noted ? &notice : nullptr});
        expected.push_back(rooms[i]);
        if (noted) {
            expected.back().messages.push_back(notice);
            expected.back().updatedAt = notice.createdAt;
        }
    }
    const std::string text = dumpPretty(formerFile(pointers(expected)));
    EXPECT_EQ(RoomFile::encode(entries), text);

    testing::TempDir dir;
    RoomFile file(makePosixFileSystem(), dir.path() / RoomFile::kFileName);
    const RoomFile::Written written = file.writeRooms(1, entries);
    ASSERT_TRUE(written.status) << written.status.message();
    // The file may be read and written by its owner only, mode 0600, because the rooms hold
    // private conversations.
    EXPECT_EQ(makePosixFileSystem()->readFile(file.path()).value(), text);
    EXPECT_EQ(std::filesystem::status(file.path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(RoomFileEncoding, KeptTextsServeUnchangedRoomsAndAFailedWriteForgetsThem) {
    std::vector<SpaceRoom> rooms = trickyRooms();
    // Larger than what is kept, with a long plain text that the write borrows from the room.
    SpaceRoom large{"r-large", "large", "", {"codex"}, true, 4, at(3), at(4), {}, std::nullopt};
    large.messages = {noOptional(std::string(RoomFile::kKeptRoomBytes + 1000, 'x')), everyOptional()};
    rooms.push_back(large);
    testing::TempDir dir;
    auto disk = std::make_shared<testing::FullDisk>();
    RoomFile file(disk, dir.path() / RoomFile::kFileName);
    // Every room but `changed` as the last write had it.
    auto write = [&](uint64_t generation, size_t changed) {
        std::vector<RoomFile::Entry> entries;
        // The third field tells the file that the room is as the last write had it, so its kept
        // text may serve. An index that no room has, such as SIZE_MAX, marks every room as
        // unchanged.
        for (size_t i = 0; i < rooms.size(); ++i)
            entries.push_back({&rooms[i], nullptr, i != changed});
        return file.writeRooms(generation, entries).status;
    };
    auto onDisk = [&] { return makePosixFileSystem()->readFile(file.path()).value(); };

    ASSERT_TRUE(write(1, SIZE_MAX)); // nothing kept yet: each room is encoded
    EXPECT_EQ(onDisk(), RoomFile::encode(pointers(rooms)));
    // Each round changes one room and gives it a change time one second later than the round
    // before, so it also moves to the front. That checks kept texts being placed in a new order as
    // well as being reused. Generations run from 2 upward, above the 1 of the first write.
    for (size_t changed = 0; changed < rooms.size(); ++changed) {
        rooms[changed].name += " renamed";
        rooms[changed].updatedAt = at(1'900'000'000 + static_cast<double>(changed));
        ASSERT_TRUE(write(2 + changed, changed)) << changed;
        EXPECT_EQ(onDisk(), RoomFile::encode(pointers(rooms))) << changed;
    }

    // A change whose write failed stays in memory only; the next write, of whatever room, must not take
    // the room's text from before.
    disk->full = true;
    rooms[1].name = "changed while the disk was full";
    EXPECT_FALSE(write(100, 1));
    disk->full = false;
    // Room 1 is passed as unchanged here although the disk never got its new name. The right bytes
    // can only come from encoding it again.
    ASSERT_TRUE(write(101, 0));
    EXPECT_EQ(onDisk(), RoomFile::encode(pointers(rooms)));

    // A room left out (deleted) and back is encoded again.
    const SpaceRoom gone = rooms.back();
    rooms.pop_back();
    ASSERT_TRUE(write(102, SIZE_MAX));
    EXPECT_EQ(onDisk(), RoomFile::encode(pointers(rooms)));
    rooms.push_back(gone);
    rooms.back().name = "back";
    // No index matches, so the returning room is marked unchanged even though its name differs
    // from the last text written for it. Being absent from one write must be enough to have it
    // encoded anew.
    ASSERT_TRUE(write(103, SIZE_MAX - 1));
    EXPECT_EQ(onDisk(), RoomFile::encode(pointers(rooms)));

    rooms.clear();
    ASSERT_TRUE(write(104, 0));
    EXPECT_EQ(onDisk(), dumpPretty(Json::array()));
}

// One room written beside the others' kept texts holds the bytes of the whole encoding: a change, a new room
// placed among the others (after one of exactly its times), a deleted one. It declines, leaving writeRooms to
// serve, before any write, after a failed one and while a room is too large to keep.
TEST(RoomFileEncoding, OneRoomWrittenBesideTheKeptTextsHoldsTheSameBytes) {
    std::vector<SpaceRoom> rooms = trickyRooms();
    testing::TempDir dir;
    auto disk = std::make_shared<testing::FullDisk>();
    RoomFile file(disk, dir.path() / RoomFile::kFileName);
    auto onDisk = [&] { return makePosixFileSystem()->readFile(file.path()).value(); };
    // Every entry is marked unchanged, so this also shows that writeOneRoom left the kept texts up
    // to date, or dropped them, for the full write that follows.
    auto writeAll = [&](uint64_t generation) {
        std::vector<RoomFile::Entry> entries;
        for (const SpaceRoom& room : rooms)
            entries.push_back({&room, nullptr, true});
        return file.writeRooms(generation, entries).status;
    };
    // Three results: no value when the file declined to write a single room, true when it wrote,
    // false when it tried and the write failed. A null room stands for a deletion.
    auto writeOne = [&](uint64_t generation, const std::string& id, const SpaceRoom* room) {
        std::optional<RoomFile::Written> written = file.writeOneRoom(generation, id, room);
        return written ? std::optional<bool>(written->status.ok()) : std::nullopt;
    };

    EXPECT_EQ(writeOne(1, rooms[0].id, &rooms[0]), std::nullopt);
    ASSERT_TRUE(writeAll(2));
    rooms[1].name += " renamed";
    rooms[1].updatedAt = at(1'900'000'000);
    EXPECT_EQ(writeOne(3, rooms[1].id, &rooms[1]), true);
    EXPECT_EQ(onDisk(), RoomFile::encode(pointers(rooms)));

    // The copy takes both times of rooms[2] and is appended last, so the stable order puts it
    // right after that room. The pointer for the write is taken after push_back, which may move
    // the vector's elements.
    SpaceRoom added = rooms[1];
    added.id = "r-added";
    added.name = "added";
    added.updatedAt = rooms[2].updatedAt;
    added.createdAt = rooms[2].createdAt;
    rooms.push_back(added);
    EXPECT_EQ(writeOne(4, added.id, &rooms.back()), true);
    EXPECT_EQ(onDisk(), RoomFile::encode(pointers(rooms)));

    // The id is copied first because erase destroys the room it belongs to. From here on the
    // indices are one lower: rooms[0] is the former rooms[1].
    const std::string gone = rooms[0].id;
    rooms.erase(rooms.begin());
    EXPECT_EQ(writeOne(5, gone, nullptr), true);
    EXPECT_EQ(onDisk(), RoomFile::encode(pointers(rooms)));

    disk->full = true;
    rooms[0].name = "changed while the disk was full";
    // The first attempt fails on the disk and reports false. The second finds no texts to rely on
    // and declines, although the disk has room again; a full write brings the single-room path
    // back.
    EXPECT_EQ(writeOne(6, rooms[0].id, &rooms[0]), false);
    disk->full = false;
    EXPECT_EQ(writeOne(7, rooms[0].id, &rooms[0]), std::nullopt);
    ASSERT_TRUE(writeAll(8));
    EXPECT_EQ(onDisk(), RoomFile::encode(pointers(rooms)));

    SpaceRoom large = rooms[0];
    large.id = "r-large";
    large.messages = {noOptional(std::string(RoomFile::kKeptRoomBytes + 1000, 'x'))};
    // Declined because of the room itself, which is not yet in the file. After the full write has
    // stored it, even a small room is declined, since the large neighbour has no kept text to be
    // written from.
    EXPECT_EQ(writeOne(9, large.id, &large), std::nullopt);
    rooms.push_back(large);
    ASSERT_TRUE(writeAll(10));
    EXPECT_EQ(writeOne(11, rooms[0].id, &rooms[0]), std::nullopt);
    EXPECT_EQ(onDisk(), RoomFile::encode(pointers(rooms)));
}

// The first write stores one room, so the failed write of all rooms would be visible as any
// difference from that text. The same entries succeed once the disk accepts writes, so a failure
// does not block the file for later.
TEST(RoomFileEncoding, AFailedWriteOfTheRoomsLeavesTheFileAsItWas) {
    testing::TempDir dir;
    auto disk = std::make_shared<testing::FullDisk>();
    RoomFile file(disk, dir.path() / RoomFile::kFileName);
    const std::vector<SpaceRoom> rooms = trickyRooms();
    ASSERT_TRUE(file.writeRooms(1, {{&rooms[0], nullptr}}).status);
    const std::string before = makePosixFileSystem()->readFile(file.path()).value();
    disk->full = true;
    std::vector<RoomFile::Entry> all;
    for (const SpaceRoom& room : rooms)
        all.push_back({&room, nullptr});
    EXPECT_FALSE(file.writeRooms(2, all).status);
    EXPECT_EQ(makePosixFileSystem()->readFile(file.path()).value(), before);
    disk->full = false;
    ASSERT_TRUE(file.writeRooms(3, all).status);
    EXPECT_EQ(makePosixFileSystem()->readFile(file.path()).value(), RoomFile::encode(pointers(rooms)));
}

// Copies fail while `refuse` holds, as on a disk without room for the backup.
class NoCopies : public FileSystemWrapper {
public:
    // Only exclusive copies are refused; other calls reach the real file system. A refused write
    // in the test is therefore due to the missing backup and not to the write itself.
    NoCopies() : FileSystemWrapper(makePosixFileSystem()) {}
    Status copyFileExclusive(const Path& from, const Path& to, mode_t mode) override {
        if (refuse) return Status::fromErrno(ENOSPC, "write " + to.string());
        return target_->copyFileExclusive(from, to, mode);
    }
    bool refuse = false;
};

// Finds the copies by name: the file's own name followed by .bak. and whatever comes after it.
// rfind with position 0 tests for a prefix.
std::vector<Path> backupsBeside(const Path& file) {
    std::vector<Path> found;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
        if (entry.path().filename().string().rfind(file.filename().string() + ".bak.", 0) == 0)
            found.push_back(entry.path());
    return found;
}

// Another program's version of the file is never written over unseen: it is copied aside first, with a
// warning naming the copy, and while no copy can be made the file is not written. The file's own writes
// and what it read at its load are its own.
TEST(RoomFileEncoding, AFileAnotherProgramChangedIsKeptAsideBeforeItIsWrittenOver) {
    testing::TempDir dir;
    auto disk = std::make_shared<NoCopies>();
    const Path path = dir.path() / RoomFile::kFileName;
    const std::vector<SpaceRoom> rooms = trickyRooms();
    {
        RoomFile file(disk, path);
        ASSERT_TRUE(file.writeRooms(1, {{&rooms[0], nullptr}}).status);
    }
    // A second object on the same path did not write the existing file itself. Loading first makes
    // that content known to it, which is why its write needs no backup and gives no warning.
    RoomFile file(disk, path);
    ASSERT_FALSE(file.load().warning);
    RoomFile::Written own = file.writeRooms(2, {{&rooms[1], nullptr}});
    ASSERT_TRUE(own.status);
    EXPECT_FALSE(own.warning);
    EXPECT_TRUE(backupsBeside(path).empty());

    const std::string theirs = "[]\n";
    testing::writeText(dir.path() / "theirs.tmp", theirs);
    // Renamed into place, as programs that save atomically do, so the path now leads to a
    // different file and not to an edited one. The temporary file lies in the same folder, as a
    // rename cannot cross file systems.
    std::filesystem::rename(dir.path() / "theirs.tmp", path);
    disk->refuse = true;
    RoomFile::Written refused = file.writeRooms(3, {{&rooms[2], nullptr}});
    EXPECT_FALSE(refused.status);
    EXPECT_NE(refused.status.message().find("已被其他程序改动"), std::string::npos)
        << refused.status.message();
    EXPECT_EQ(testing::readText(path), theirs);

    disk->refuse = false;
    RoomFile::Written kept = file.writeRooms(4, {{&rooms[2], nullptr}});
    ASSERT_TRUE(kept.status) << kept.status.message();
    const std::vector<Path> backups = backupsBeside(path);
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(testing::readText(backups[0]), theirs);
    ASSERT_TRUE(kept.warning);
    EXPECT_NE(kept.warning->find(backups[0].filename().string()), std::string::npos) << *kept.warning;
    EXPECT_EQ(testing::readText(path), RoomFile::encode(std::vector<const SpaceRoom*>{&rooms[2]}));
    // After its own write the file on disk is the object's own again, so the next write gives no
    // warning and adds no second backup.
    EXPECT_FALSE(file.writeRooms(5, {{&rooms[0], nullptr}}).warning);
    EXPECT_EQ(backupsBeside(path).size(), 1u);
}

} // namespace
} // namespace zerva
