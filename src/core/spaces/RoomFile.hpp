#pragma once
// The room engine's file, "spaces.json": all rooms, newest change first. An undecodable file is copied to
// "spaces.json.bak.<unix seconds>" before anything replaces it; while that copy cannot be made the file is
// never overwritten. Writes are atomic and owner-only, and a failed one is reported; of racing writes the
// newest state stays.
//
// Thread rule: every member may be called from any thread; one mutex orders the writes and is never held
// while the caller's lock is.
#include "core/models/SpaceRoom.hpp"
#include "platform/FileSystem.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zerva {

class RoomFile {
public:
    static constexpr const char* kFileName = "spaces.json";

    struct Loaded {
        std::vector<SpaceRoom> rooms;       // in the file's order
        std::optional<std::string> warning; // a damaged file, kept aside or not
    };

    RoomFile(std::shared_ptr<FileSystem> fileSystem, Path path)
        : fs_(std::move(fileSystem)), path_(std::move(path)) {}

    const Path& path() const { return path_; }

    // Makes the folder; no rooms and no warning when there is no file yet.
    Loaded load();
    // The rooms as the file holds them, newest change first; none when they cannot be encoded.
    static std::optional<std::string> encode(std::vector<const SpaceRoom*> rooms);
    struct Written {
        Status status;                      // why the file does not hold the text
        std::optional<std::string> warning; // for the log: a damaged file was kept aside first
    };
    // Writes text encoded as state `generation` unless a newer one was written already (then it is a
    // success: the file holds a later state). A damaged file that cannot be kept aside is a failure.
    Written write(uint64_t generation, const std::string& text);
    // Newest change first, then newest creation.
    static bool newerFirst(const SpaceRoom& a, const SpaceRoom& b);

private:
    static std::string keptAsideWarning(const std::optional<Path>& backup);
    static std::string unkeptWarning();

    std::shared_ptr<FileSystem> fs_;
    Path path_;
    std::mutex mutex_;
    uint64_t writtenGeneration_ = 0;  // guarded by mutex_
    bool damagedFileUnsaved_ = false; // guarded by mutex_
};

} // namespace zerva
