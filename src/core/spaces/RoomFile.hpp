#pragma once
// The room engine's file, "spaces.json": all rooms, newest change first. An undecodable file, and one another
// program changed since it was read or written here, is copied to "spaces.json.bak.<unix seconds>" before
// anything replaces it (the caller logs the warning); while that copy cannot be made the file is never
// overwritten. Writes are atomic and owner-only, and a failed one is reported; of racing writes the
// newest state stays. Each room's text of the last write is kept (for rooms of modest size), so a write
// that changes one room encodes that room only and copies the others' texts: saving one room does not cost
// an encoding of every room the file holds, and when every room is kept, no step through them either (the
// record goes in its place among the last write's).
//
// Thread rule: every member may be called from any thread; one mutex orders the writes and is never held
// while the caller's lock is.
#include "core/models/SpaceRoom.hpp"
#include "platform/FileSystem.hpp"
#include "platform/JsonPrettyWriter.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
    // One room as it goes into the file: a stored room, or one with `appended` after its messages and
    // changed at that message's creation (a change written before it is kept).
    struct Entry {
        const SpaceRoom* room = nullptr;
        const SpaceMessage* appended = nullptr;
        // The room is as the last successful writeRooms had it, so the text kept from then may serve.
        bool unchanged = false;
    };
    // A room whose text is about this size or less is kept between writes; a larger one is encoded at each
    // write, its long texts borrowed from the room instead of copied.
    static constexpr size_t kKeptRoomBytes = 256 * 1024;
    // The rooms as the file holds them, newest change first, in the bytes dumpPretty gives for their Json.
    static std::string encode(std::vector<const SpaceRoom*> rooms);
    static std::string encode(std::vector<Entry> entries);
    struct Written {
        Status status;                      // why the file does not hold the text
        std::optional<std::string> warning; // for the log: a damaged file was kept aside first
    };
    // Writes text encoded as state `generation` unless a newer one was written already (then it is a
    // success: the file holds a later state). A damaged file that cannot be kept aside is a failure.
    Written write(uint64_t generation, const std::string& text);
    // The same with the text of `entries`, which is not held in memory as a whole: the messages' long texts
    // go to the file from the rooms themselves, so the rooms must stay unchanged until it returns. An entry
    // marked unchanged is written from its kept text when there is one; a failed write forgets them all.
    // The bytes are those encode() gives for the same entries.
    Written writeRooms(uint64_t generation, std::vector<Entry> entries);
    // The rooms as the last write left the file, but for the room `id`, which is `room` now (none: gone),
    // written from the kept texts without a step through every room: the caller holds every other room as
    // that write had it. Nothing is written (nullopt) when that write did not keep every room's text or
    // `room` is too large to keep: writeRooms serves then.
    std::optional<Written> writeOneRoom(uint64_t generation, const std::string& id, const SpaceRoom* room);
    // Newest change first, then newest creation.
    static bool newerFirst(const SpaceRoom& a, const SpaceRoom& b);

private:
    static void sortNewestFirst(std::vector<Entry>& entries);
    // A room's record as it is kept: from "{" to "}", indented as an element of the file's array.
    static std::string keptText(const Entry& entry, size_t expectedBytes);
    static void encodeRecord(JsonPrettyWriter& writer, const Entry& entry);
    // Sorts the entries newest change first and writes them.
    static void encodeInto(JsonPrettyWriter& writer, std::vector<Entry> entries);
    // `written`: whether the text reached the file (false too when a newer state was there first).
    Written write(uint64_t generation, const std::vector<std::string_view>& pieces, bool* written = nullptr);
    static std::string keptAsideWarning(const std::optional<Path>& backup);
    static std::string unkeptWarning();
    static std::string changedKeptAsideWarning(const std::optional<Path>& backup);
    static std::string changedUnkeptWarning(const Status& why);

    std::shared_ptr<FileSystem> fs_;
    Path path_;
    std::mutex mutex_;
    uint64_t writtenGeneration_ = 0;  // guarded by mutex_
    bool damagedFileUnsaved_ = false; // guarded by mutex_
    // The stamp of the file as this process last read or wrote it (none: there was no file); guarded by
    // mutex_. A file that no longer matches it was written by another program.
    std::optional<FileStamp> ownStamp_;
    // Taken before mutex_, for the whole of writeRooms: each kept room's text (from "{" to "}", indented as
    // an element of the file's array) by room id, as the last successful write had it, and the write that
    // last took it. A write takes each text in place, so that a save costs no step of a tree for every room.
    struct KeptText {
        std::string text;
        uint64_t write = 0;
    };
    using KeptTexts = std::unordered_map<std::string, KeptText>;
    // A record of the last write, in the file's order: its room's times and its room id and text, whose
    // node in the table stays where it is while the room is kept.
    struct Placed {
        Timestamp changed;
        Timestamp created;
        const KeptTexts::value_type* kept;
    };
    std::mutex keptMutex_;
    KeptTexts keptTexts_;     // guarded by keptMutex_
    uint64_t keptWrites_ = 0; // guarded by keptMutex_
    // The last write's records when every one of them is kept, else empty with placedWhole_ false.
    std::vector<Placed> placed_; // guarded by keptMutex_
    bool placedWhole_ = false;   // guarded by keptMutex_
};

} // namespace zerva
