// Rooms through the view model, over the real room engine in the test's own data root.
#include "app/support/ViewModelFixture.hpp"
#include "app/presenters/SpacesPagePresenter.hpp"
#include "app/viewmodel/SpaceOrchestratorInclude.hpp"
#include "core/spaces/RoomFile.hpp"
#include "platform/Random.hpp"

#include <QSignalSpy>
#include <algorithm>

namespace zerva {
namespace {

using test::TestViewModel;
using ViewModelSpaces = test::ViewModelTest;

const SpaceRoom* roomByID(const ZervaViewModel& vm, const QString& id) {
    auto it = std::find_if(vm.spaceRooms().begin(), vm.spaceRooms().end(),
                           [&](const SpaceRoom& room) { return room.id == id.toStdString(); });
    return it == vm.spaceRooms().end() ? nullptr : &*it;
}

TEST_F(ViewModelSpaces, DeletingTheSelectedRoomSelectsTheFirstRemainingOne) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    vm.createSpace("A", "", {});
    vm.createSpace("B", "", {});
    const QString deleted = vm.selectedSpaceID();
    ASSERT_EQ(roomByID(vm, deleted)->name, "B");
    const size_t before = vm.spaceRooms().size();

    vm.deleteSpace(deleted);
    EXPECT_EQ(vm.spaceRooms().size(), before - 1);
    EXPECT_EQ(roomByID(vm, deleted), nullptr);
    EXPECT_EQ(vm.selectedSpaceID().toStdString(), vm.spaceRooms().front().id);
    EXPECT_EQ(vm.logs().front().source, "Space");
    EXPECT_EQ(vm.logs().front().message, "已删除协作空间");
    EXPECT_EQ(vm.logs().front().level, PylonLogEntry::Level::info);

    const size_t lines = vm.logs().size();
    const auto rooms = vm.spaceRooms();
    vm.deleteSpace("no-such-room");
    EXPECT_EQ(vm.spaceRooms(), rooms);
    EXPECT_EQ(vm.logs().size(), lines);
}

TEST_F(ViewModelSpaces, DeletingTheOnlyRoomBringsBackTheDefaultRoom) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    ASSERT_EQ(vm.spaceRooms().size(), 1u);
    const QString only = vm.selectedSpaceID();
    vm.deleteSpace(only);
    ASSERT_EQ(vm.spaceRooms().size(), 1u);
    EXPECT_NE(vm.selectedSpaceID(), only);
    EXPECT_EQ(vm.selectedSpaceID().toStdString(), vm.spaceRooms().front().id);
    EXPECT_EQ(vm.spaceRooms().front().name, "全能 AI 协作空间");
}

TEST_F(ViewModelSpaces, RenamingTrimsAndIgnoresBlankNames) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    const QString id = vm.selectedSpaceID();
    vm.renameSpace(id, "  新名字 \n");
    EXPECT_EQ(roomByID(vm, id)->name, "新名字");
    vm.renameSpace(id, " \t\n");
    EXPECT_EQ(roomByID(vm, id)->name, "新名字");
}

TEST_F(ViewModelSpaces, NewRoomsAllowHandOffsForTwelveHopsAndAreSelected) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    vm.createSpace("Room", "", {"codex", "codex", "claude"});
    const SpaceRoom* room = roomByID(vm, vm.selectedSpaceID());
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(room->name, "Room");
    EXPECT_TRUE(room->allowAgentHandoff);
    EXPECT_EQ(room->maxAutoHops, 12);
    EXPECT_EQ(room->memberAgentIDs, (std::vector<std::string>{"codex", "claude"}));
}

TEST_F(ViewModelSpaces, AReloadKeepsASelectionThatIsNotTheFirstRoom) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    vm.createSpace("Older", "", {});
    const QString older = vm.selectedSpaceID();
    vm.createSpace("Newer", "", {});
    vm.setSelectedSpaceID(older);
    vm.reloadSpaces();
    EXPECT_NE(vm.spaceRooms().front().id, older.toStdString());
    EXPECT_EQ(vm.selectedSpaceID(), older);
}

TEST_F(ViewModelSpaces, StopAndClearActOnTheSelectedRoom) {
    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    vm.createSpace("Room", "", {});
    const QString id = vm.selectedSpaceID();
    vm.sendSpaceMessage("hello", {});
    vm.stopSpace(); // nothing ran: the room keeps its messages and gets no notice
    ASSERT_EQ(roomByID(vm, id)->messages.size(), 1u);
    EXPECT_EQ(roomByID(vm, id)->messages.back().content, "hello");
    vm.clearSpace();
    EXPECT_TRUE(roomByID(vm, id)->messages.empty());
    // Nothing selected: nothing happens.
    vm.setSelectedSpaceID("");
    vm.stopSpace();
    EXPECT_TRUE(roomByID(vm, id)->messages.empty());
}

// A rooms file large enough for the engine to load it on a thread of its own is listed by a worker: the view
// model is made and the window can draw before the rooms are there (the rooms page says they are loading),
// and a room changed meanwhile is in the list that follows. The QML form carries each room's newest
// messages only.
TEST_F(ViewModelSpaces, ALargeRoomsFileIsListedBesideTheMainThread) {
    SpaceRoom big;
    big.id = Uuid::makeLower();
    big.name = "big";
    // A whole second: the file keeps a date as seconds in text, and the room is compared whole after a read.
    big.createdAt = big.updatedAt = std::chrono::floor<std::chrono::seconds>(Dates::now());
    for (int i = 0; i < 6; ++i) {
        SpaceMessage message;
        message.id = "message-" + std::to_string(i);
        message.senderID = "user";
        message.senderName = "我";
        message.content = std::string(static_cast<size_t>(SpaceOrchestrator::kBackgroundLoadBytes) / 5, 'a');
        message.createdAt = big.createdAt;
        big.messages.push_back(std::move(message));
    }
    const std::filesystem::path file = home.dataRoot() / RoomFile::kFileName;
    std::filesystem::create_directories(file.parent_path());
    RoomFile(makePosixFileSystem(), file).write(1, RoomFile::encode(std::vector<const SpaceRoom*>{&big}));
    ASSERT_GE(std::filesystem::file_size(file), static_cast<uintmax_t>(SpaceOrchestrator::kBackgroundLoadBytes));

    TestViewModel t;
    ZervaViewModel& vm = *t.vm;
    SpacesPagePresenter page;
    page.setVm(&vm);
    // Nothing reaches the main thread before its event loop runs.
    EXPECT_TRUE(vm.spacesLoading());
    EXPECT_TRUE(page.loadingRooms());
    EXPECT_TRUE(vm.spaceRooms().empty());
    QSignalSpy loading(&vm, &ZervaViewModel::spacesLoadingChanged);
    vm.reloadSpaces(); // while the first read runs: read again after it
    ASSERT_TRUE(test::waitFor([&] { return !vm.spacesLoading() && !vm.spaceRooms().empty(); }));
    EXPECT_FALSE(page.loadingRooms());
    EXPECT_EQ(loading.count(), 1);
    ASSERT_EQ(vm.spaceRooms().size(), 1u);
    EXPECT_EQ(vm.spaceRooms().front(), big);
    EXPECT_EQ(vm.selectedSpaceID().toStdString(), big.id);
    const QVariantList shown = vm.spaceRoomsForQml().front().toMap().value("messages").toList();
    ASSERT_EQ(shown.size(), static_cast<qsizetype>(ZervaViewModel::kQmlRoomMessages));
    EXPECT_EQ(shown.back().toMap().value("id").toString(), "message-5");

    vm.createSpace("new", "", {});
    ASSERT_TRUE(test::waitFor([&] { return vm.spaceRooms().size() == 2; }));
    EXPECT_EQ(vm.spaceRooms().front().name, "new");
    EXPECT_EQ(vm.selectedSpaceID().toStdString(), vm.spaceRooms().front().id);
    page.setVm(nullptr);
}

} // namespace
} // namespace zerva
