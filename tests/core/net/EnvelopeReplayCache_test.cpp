// The relay's replay window: kept across restarts, written before it answers, bounded by its segments.
#include "core/net/EnvelopeReplayCache.hpp"

#include "support/TempHome.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace zerva;
using Outcome = EnvelopeReplayCache::Outcome;

namespace {

// The mask drops the file type bits, leaving only the permissions to compare. If stat fails, the
// zeroed struct makes the result 0.
mode_t modeOf(const Path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// Refuses every atomic write once `failing` is set.
class FailingWrites : public FileSystemWrapper {
public:
    using FileSystemWrapper::FileSystemWrapper;
    // The test flips this through its own shared pointer while the cache holds the same object, so
    // writes can fail and recover during the cache's lifetime.
    bool failing = false;
    Status writeFileAtomic(const Path& p, std::string_view d, mode_t m) override {
        if (failing) return Status::error(Status::Code::ioError, "disk full: " + p.string());
        return FileSystemWrapper::writeFileAtomic(p, d, m);
    }
};

} // namespace

TEST(EnvelopeReplayCache, ARepeatIsRefusedInTheSameRunAndInTheNextOne) {
    zerva::testing::TempDir dir;
    const Path folder = dir.path() / EnvelopeReplayCache::kFolderName;
    {
        // The inner scope destroys this cache before the next one opens the folder, so the second
        // can know the keys only from disk.
        EnvelopeReplayCache cache(makePosixFileSystem(), folder);
        EXPECT_EQ(cache.insertIfNew("ephemeral-a"), Outcome::fresh);
        EXPECT_EQ(cache.insertIfNew("ephemeral-a"), Outcome::replayed);
        EXPECT_EQ(cache.insertIfNew("ephemeral-b"), Outcome::fresh);
    }
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / EnvelopeReplayCache::segmentName(0)), 0600u);
    EnvelopeReplayCache restarted(makePosixFileSystem(), folder);
    EXPECT_EQ(restarted.insertIfNew("ephemeral-a"), Outcome::replayed);
    EXPECT_EQ(restarted.insertIfNew("ephemeral-b"), Outcome::replayed);
    EXPECT_EQ(restarted.insertIfNew("ephemeral-c"), Outcome::fresh);
}

TEST(EnvelopeReplayCache, AKeyThatCannotBeWrittenIsRefusedAndNotRemembered) {
    zerva::testing::TempDir dir;
    auto fs = std::make_shared<FailingWrites>(makePosixFileSystem());
    EnvelopeReplayCache cache(fs, dir.path() / "window");
    fs->failing = true;
    std::string problem;
    EXPECT_EQ(cache.insertIfNew("ephemeral-a", &problem), Outcome::unrecorded);
    EXPECT_NE(problem.find("disk full"), std::string::npos) << problem;
    fs->failing = false;
    // Had the failed key stayed in memory, this retry would count as a replay and a message never
    // accepted would be lost.
    EXPECT_EQ(cache.insertIfNew("ephemeral-a"), Outcome::fresh) << "the failed attempt left nothing behind";
}

TEST(EnvelopeReplayCache, SegmentsRollOverAndOnlyTheOldestAreForgotten) {
    zerva::testing::TempDir dir;
    const Path folder = dir.path() / "window";
    // Four keys per segment and three segments. The 14 keys fill segments as 0-3, 4-7, 8-11 and
    // 12-13; starting the fourth drops the one with 0-3.
    const EnvelopeReplayCache::Limits limits{4, 3};
    const size_t total = 4 * 3 + 2; // the fourth segment pushes out the first
    {
        EnvelopeReplayCache cache(makePosixFileSystem(), folder, limits);
        for (size_t i = 0; i < total; ++i)
            ASSERT_EQ(cache.insertIfNew("key-" + std::to_string(i)), Outcome::fresh) << i;
    }
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++files;
        // Allows at most 16 bytes per key, 64 for a full segment.
        EXPECT_LE(std::filesystem::file_size(entry.path()), 4u * 16u) << "only whole small segments";
    }
    EXPECT_EQ(files, 3u);
    EnvelopeReplayCache restarted(makePosixFileSystem(), folder, limits);
    // The surviving keys are checked first because a replay adds nothing, while the fresh inserts
    // in the next loop write new entries and can push older segments out.
    for (size_t i = 4; i < total; ++i)
        EXPECT_EQ(restarted.insertIfNew("key-" + std::to_string(i)), Outcome::replayed) << i;
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(restarted.insertIfNew("key-" + std::to_string(i)), Outcome::fresh) << "dropped with the first segment";
}
