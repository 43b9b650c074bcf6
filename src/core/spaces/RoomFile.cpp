#include "core/spaces/RoomFile.hpp"

#include "core/models/SpaceRoomFields.hpp"
#include "platform/DamagedFile.hpp"
#include "platform/Dates.hpp"
#include "platform/Json.hpp"

#include <algorithm>

namespace zerva {
namespace {

// Like the configuration: the rooms hold the user's conversations.
constexpr mode_t kOwnerOnly = 0600;

} // namespace

bool RoomFile::newerFirst(const SpaceRoom& a, const SpaceRoom& b) {
    if (a.updatedAt != b.updatedAt) return a.updatedAt > b.updatedAt;
    return a.createdAt > b.createdAt;
}

RoomFile::Loaded RoomFile::load() {
    Loaded loaded;
    fs_->createDirectories(path_.parent_path());
    if (!fs_->exists(path_)) return loaded; // the first start
    bool readable = false;
    if (Result<std::string> bytes = fs_->readFile(path_)) {
        if (std::optional<Json> json = loose::parse(*bytes); json && json->is_array()) {
            try {
                for (const Json& room : *json)
                    loaded.rooms.push_back(room.get<SpaceRoom>());
                readable = true;
            } catch (const DecodeError&) {
            } catch (const Json::exception&) {
            }
        }
    }
    if (readable) return loaded;
    loaded.rooms.clear();
    // Kept aside now, before the default room's save would replace it.
    auto kept = keepDamagedFileAside(*fs_, path_, Dates::unixWholeSeconds(Dates::now()), kOwnerOnly);
    {
        std::lock_guard lock(mutex_);
        damagedFileUnsaved_ = !kept;
    }
    loaded.warning = kept ? keptAsideWarning(*kept) : unkeptWarning();
    return loaded;
}

void RoomFile::encodeInto(JsonPrettyWriter& writer, std::vector<Entry> entries) {
    const auto changedAt = [](const Entry& e) {
        return e.appended ? e.appended->createdAt : e.room->updatedAt;
    };
    std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
        if (changedAt(a) != changedAt(b)) return changedAt(a) > changedAt(b);
        return a.room->createdAt > b.room->createdAt;
    });
    JsonTextFields fields(writer);
    writer.beginArray();
    for (const Entry& entry : entries) {
        if (entry.appended)
            fields.record(SpaceRoomWithMessage{*entry.room, *entry.appended});
        else
            fields.record(*entry.room);
    }
    writer.endArray();
    writer.endText();
}

std::string RoomFile::encode(std::vector<Entry> entries) {
    // The text is about the size of the messages' own texts; reserving it spares copies of a large file.
    size_t expected = 0;
    for (const Entry& entry : entries)
        for (const SpaceMessage& message : entry.room->messages)
            expected += message.content.size() + (message.reasoning ? message.reasoning->size() : 0) + 512;
    JsonPrettyWriter writer(expected);
    encodeInto(writer, std::move(entries));
    return writer.takeText();
}

std::string RoomFile::encode(std::vector<const SpaceRoom*> rooms) {
    std::vector<Entry> entries;
    entries.reserve(rooms.size());
    for (const SpaceRoom* room : rooms)
        entries.push_back({room, nullptr});
    return encode(std::move(entries));
}

RoomFile::Written RoomFile::writeRooms(uint64_t generation, std::vector<Entry> entries) {
    // Only the file's structure and short texts are copied; fresh memory for a copy of hundreds of MiB would
    // cost about as much as the write itself.
    size_t expected = 0;
    for (const Entry& entry : entries)
        expected += 512 * (entry.room->messages.size() + 1);
    JsonPrettyWriter writer(expected, /*borrowing=*/true);
    encodeInto(writer, std::move(entries));
    return write(generation, writer.pieces());
}

RoomFile::Written RoomFile::write(uint64_t generation, const std::string& text) {
    return write(generation, std::vector<std::string_view>{text});
}

RoomFile::Written RoomFile::write(uint64_t generation, const std::vector<std::string_view>& pieces) {
    Written written;
    std::lock_guard lock(mutex_);
    if (generation <= writtenGeneration_) return written; // a newer state reached the file first
    if (damagedFileUnsaved_) {
        auto kept = keepDamagedFileAside(*fs_, path_, Dates::unixWholeSeconds(Dates::now()), kOwnerOnly);
        if (!kept) { // its bytes stay where they are until they can be kept
            written.status = Status::error(Status::Code::ioError, unkeptWarning());
            return written;
        }
        damagedFileUnsaved_ = false;
        written.warning = keptAsideWarning(*kept);
    }
    written.status = fs_->writePiecesAtomic(path_, pieces, kOwnerOnly);
    if (written.status) writtenGeneration_ = generation;
    return written;
}

std::string RoomFile::unkeptWarning() {
    return std::string(kFileName) + " 无法读取，也无法另存；在能另存之前不会覆盖它。";
}

std::string RoomFile::keptAsideWarning(const std::optional<Path>& backup) {
    return std::string(kFileName) + " 无法读取，已另存为 " +
           (backup ? backup->filename().string() : std::string("（已不存在）")) +
           "，协作空间从空列表重新开始。";
}

} // namespace zerva
