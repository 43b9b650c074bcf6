#include "core/spaces/RoomFileLease.hpp"
#include "support/TempHome.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace zerva {
namespace {

using testing::readText;
using testing::TempDir;

TEST(RoomFileLease, OneHolderAtATimeWhoseRoleAndPortOthersRead) {
    TempDir dir;
    const Path root = dir.path() / "root"; // made on first use
    EXPECT_FALSE(RoomFileLease::currentHolder(root));
    {
        std::optional<RoomFileLease> gateway = RoomFileLease::tryAcquire(root, RoomFileLease::kGatewayRole, RoomFileLease::kAppProgram);
        ASSERT_TRUE(gateway);
        EXPECT_TRUE(gateway->holderWritten().ok());
        // flock locks of two open files conflict within one process too, as between two processes.
        EXPECT_FALSE(RoomFileLease::tryAcquire(root, RoomFileLease::kMCPRole, RoomFileLease::kDaemonProgram));
        std::optional<RoomFileLease::Holder> holder = RoomFileLease::currentHolder(root);
        ASSERT_TRUE(holder);
        EXPECT_EQ(holder->role, "gateway");
        EXPECT_EQ(holder->program, "zerva");
        EXPECT_EQ(holder->pid, static_cast<int64_t>(::getpid()));
        EXPECT_FALSE(holder->port);
        ASSERT_TRUE(gateway->publishPort(18787).ok());
        EXPECT_EQ(RoomFileLease::currentHolder(root)->port, 18787);
        ASSERT_TRUE(gateway->withdrawPort().ok());
        EXPECT_FALSE(RoomFileLease::currentHolder(root)->port);
        EXPECT_EQ(RoomFileLease::currentHolder(root)->program, "zerva");
        RoomFileLease moved = std::move(*gateway);
        gateway.reset(); // the moved-from lease releases nothing
        EXPECT_TRUE(RoomFileLease::currentHolder(root));
    }
    // Released and emptied: the next holder starts from a clean file.
    EXPECT_FALSE(RoomFileLease::currentHolder(root));
    EXPECT_EQ(readText(root / RoomFileLease::kFileName), "");
    std::optional<RoomFileLease> mcp =
        RoomFileLease::tryAcquire(root, RoomFileLease::kMCPRole, RoomFileLease::kDaemonProgram);
    ASSERT_TRUE(mcp);
    EXPECT_EQ(RoomFileLease::currentHolder(root)->role, "mcp");
    EXPECT_EQ(RoomFileLease::currentHolder(root)->program, "zervad");
}

TEST(RoomFileLease, AHolderRecordThatCannotBeWrittenIsReportedAndTheLeaseHolds) {
    TempDir dir;
    // A file no record can be written to, whoever runs the test.
    std::filesystem::create_symlink("/dev/full", dir.path() / RoomFileLease::kFileName);
    std::optional<RoomFileLease> lease = RoomFileLease::tryAcquire(dir.path(), RoomFileLease::kMCPRole, RoomFileLease::kDaemonProgram);
    ASSERT_TRUE(lease);
    ASSERT_FALSE(lease->holderWritten().ok());
    EXPECT_EQ(RoomFileLease::writeFailureText(lease->holderWritten()).rfind("无法写入 spaces.lock：", 0), 0u);
    EXPECT_FALSE(lease->publishPort(18787).ok());
    EXPECT_TRUE(RoomFileLease::currentHolder(dir.path())); // held, by a holder nobody can name
}

} // namespace
} // namespace zerva
