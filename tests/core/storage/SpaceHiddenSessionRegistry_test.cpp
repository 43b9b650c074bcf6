/*
 * Checks that a hidden-session registry keeps an id in memory when the disk refuses it, reports
 * the failed write, and brings its file up to date with a later one. The first test drives the
 * registry directly over a file system whose atomic writes can be switched to fail. The second
 * goes through the orchestrator's static functions and blocks the data root with a plain file
 * instead. Both end by comparing the exact JSON text on disk.
 */
#include "core/spaces/SpaceOrchestrator.hpp"
#include "core/storage/SpaceHiddenSessionRegistry.hpp"
#include "support/TempHome.hpp"

#include <atomic>
#include <gtest/gtest.h>

namespace zerva {
namespace {

using testing::readText;
using testing::TempDir;
using testing::TempHome;

// Atomic writes fail while the disk is "full".
class FullDiskFileSystem : public FileSystemWrapper {
public:
    FullDiskFileSystem() : FileSystemWrapper(makePosixFileSystem()) {}
    // Returns before target_ is touched, so a failed write leaves the former file as it was.
    Status writeFileAtomic(const Path& p, std::string_view d, mode_t m) override {
        if (full)
            return Status::error(Status::Code::ioError, "write " + p.string() + ": No space left on device");
        return target_->writeFileAtomic(p, d, m);
    }
    std::atomic<bool> full{false};
};

TEST(SpaceHiddenSessionRegistryWrites, AFailedWriteIsReportedAndCaughtUpByTheNextOne) {
    TempDir dir;
    auto fs = std::make_shared<FullDiskFileSystem>();
    SpaceHiddenSessionRegistry registry(dir.path(), fs);
    registry.add("space-first");
    ASSERT_TRUE(registry.writeStatus().ok());

    fs->full = true;
    EXPECT_FALSE(registry.add("space-second"));
    EXPECT_NE(registry.writeStatus().message().find("No space left on device"), std::string::npos);
    EXPECT_TRUE(registry.contains("space-second")); // still hidden in this process
    EXPECT_EQ(readText(registry.fileURL()), R"(["space-first"])");
    EXPECT_FALSE(registry.flush().ok());
    // An id already known is written again while the file is behind.
    registry.add("space-second");
    EXPECT_FALSE(registry.writeStatus().ok());

    fs->full = false;
    EXPECT_TRUE(registry.flush().ok());
    EXPECT_EQ(readText(registry.fileURL()), R"(["space-first","space-second"])");
    // A second registry over the same folder knows only what the file tells it, so this proves the
    // id outlives the process.
    SpaceHiddenSessionRegistry restarted(dir.path());
    EXPECT_TRUE(restarted.contains("space-second"));
}

TEST(SpaceHiddenSessionRegistryWrites, TheRoomEngineIsToldOfAFailedWrite) {
    TempHome home;
    // A file where the data root belongs: nothing can be written below it.
    std::filesystem::remove_all(home.dataRoot());
    testing::writeText(home.dataRoot(), "not a folder");
    std::optional<std::string> warning = SpaceOrchestrator::registerHiddenSessionID("space-blocked");
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->rfind("隐藏会话登记未能写入磁盘：", 0), 0u) << *warning;
    EXPECT_TRUE(SpaceOrchestrator::isRegisteredHiddenSessionID("space-blocked"));
    // With the obstacle gone, one registration gives no warning and writes both ids, the one
    // refused before included.
    std::filesystem::remove(home.dataRoot());
    EXPECT_FALSE(SpaceOrchestrator::registerHiddenSessionID("space-next"));
    EXPECT_EQ(readText(home.dataRoot() / SpaceHiddenSessionRegistry::kFileName),
              R"(["space-blocked","space-next"])");
}

} // namespace
} // namespace zerva
