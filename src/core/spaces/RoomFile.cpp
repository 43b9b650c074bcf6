#include "core/spaces/RoomFile.hpp"

#include "core/models/SpaceRoomFields.hpp"
#include "platform/DamagedFile.hpp"
#include "platform/Dates.hpp"
#include "platform/Json.hpp"

#include <algorithm>
#include <deque>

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
    std::string bytes;
    if (Result<FileStamp> stamp = fs_->readStamped(path_, bytes)) {
        {
            std::lock_guard lock(mutex_);
            ownStamp_ = *stamp;
        }
        if (std::optional<Json> json = loose::parse(bytes); json && json->is_array()) {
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

void RoomFile::sortNewestFirst(std::vector<Entry>& entries) {
    // Sorted on keys side by side rather than through each entry's room; equal keys keep their order.
    struct Key {
        Timestamp changed;
        Timestamp created;
        size_t at;
    };
    std::vector<Key> keys;
    keys.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        keys.push_back({e.appended ? e.appended->createdAt : e.room->updatedAt, e.room->createdAt, i});
    }
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        if (a.changed != b.changed) return a.changed > b.changed;
        if (a.created != b.created) return a.created > b.created;
        return a.at < b.at;
    });
    std::vector<Entry> sorted;
    sorted.reserve(entries.size());
    for (const Key& key : keys)
        sorted.push_back(entries[key.at]);
    entries = std::move(sorted);
}

void RoomFile::encodeRecord(JsonPrettyWriter& writer, const Entry& entry) {
    JsonTextFields fields(writer);
    if (entry.appended)
        fields.record(SpaceRoomWithMessage{*entry.room, *entry.appended});
    else
        fields.record(*entry.room);
}

void RoomFile::encodeInto(JsonPrettyWriter& writer, std::vector<Entry> entries) {
    sortNewestFirst(entries);
    writer.beginArray();
    for (const Entry& entry : entries)
        encodeRecord(writer, entry);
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

namespace {

// What a room's record is about to weigh in the file, before it is encoded.
size_t expectedRecordBytes(const SpaceRoom& room, const SpaceMessage* appended) {
    size_t bytes = 512;
    for (const SpaceMessage& message : room.messages)
        bytes += message.content.size() + (message.reasoning ? message.reasoning->size() : 0) + 512;
    if (appended) bytes += appended->content.size() + 512;
    return bytes;
}

// A record written alone as the only element of an array is "[\n  " + the record + "\n]": the record's
// own lines are then indented as in the file's array of every room.
constexpr size_t kElementPrefix = 4;
constexpr size_t kElementSuffix = 2;

} // namespace

RoomFile::Written RoomFile::writeRooms(uint64_t generation, std::vector<Entry> entries) {
    sortNewestFirst(entries);
    std::lock_guard kept(keptMutex_);
    const uint64_t thisWrite = ++keptWrites_;
    size_t taken = 0; // kept texts this write took or made
    std::vector<Placed> placed;
    placed.reserve(entries.size());
    bool whole = true; // every record kept
    // The file is "[", then each record after "\n  " (",\n  " from the second on), then "\n]\n"; "[]\n"
    // when there is none, as dumpPretty writes it.
    std::deque<JsonPrettyWriter> large; // records borrowing their long texts from the rooms
    std::vector<std::string_view> pieces;
    pieces.reserve(3 * entries.size() + 2);
    pieces.emplace_back(entries.empty() ? "[]\n" : "[");
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        pieces.emplace_back(i == 0 ? "\n  " : ",\n  ");
        const std::string& id = entry.room->id;
        auto it = keptTexts_.find(id);
        // A room that came earlier in this write (twice in the entries) keeps that text: it is encoded anew.
        const bool takenNow = it != keptTexts_.end() && it->second.write == thisWrite;
        if (entry.unchanged && !entry.appended && it != keptTexts_.end() && !takenNow) {
            it->second.write = thisWrite;
            ++taken;
            placed.push_back({entry.room->updatedAt, entry.room->createdAt, &*it});
            pieces.emplace_back(it->second.text);
            continue;
        }
        const size_t expected = expectedRecordBytes(*entry.room, entry.appended);
        // A room with an appended message is encoded again at the next write, as it is stored by then.
        if (expected <= kKeptRoomBytes && !entry.appended && !takenNow) {
            // A node's value stays where it is as the table grows, so the piece's view holds.
            const auto stored =
                keptTexts_.insert_or_assign(id, KeptText{keptText(entry, expected), thisWrite});
            ++taken;
            placed.push_back({entry.room->updatedAt, entry.room->createdAt, &*stored.first});
            pieces.emplace_back(stored.first->second.text);
            continue;
        }
        whole = false;
        JsonPrettyWriter& writer = large.emplace_back(512 * (entry.room->messages.size() + 2), true);
        writer.beginArray();
        encodeRecord(writer, entry);
        writer.endArray();
        std::vector<std::string_view> record = writer.pieces();
        record.front().remove_prefix(kElementPrefix);
        record.back().remove_suffix(kElementSuffix);
        pieces.insert(pieces.end(), record.begin(), record.end());
    }
    if (!entries.empty()) pieces.emplace_back("\n]\n");
    bool reached = false;
    Written written = write(generation, pieces, &reached);
    // Kept only when the file holds them; the rooms this write did not take (deleted ones, or written whole
    // as large) are forgotten.
    if (reached && taken < keptTexts_.size())
        std::erase_if(keptTexts_, [thisWrite](const auto& kept) { return kept.second.write != thisWrite; });
    else if (!reached)
        keptTexts_.clear();
    placedWhole_ = reached && whole;
    placed_ = placedWhole_ ? std::move(placed) : std::vector<Placed>();
    return written;
}

std::optional<RoomFile::Written> RoomFile::writeOneRoom(uint64_t generation, const std::string& id,
                                                        const SpaceRoom* room) {
    std::lock_guard kept(keptMutex_);
    if (!placedWhole_) return std::nullopt;
    const Entry entry{room, nullptr, false};
    const size_t expected = room ? expectedRecordBytes(*room, nullptr) : 0;
    if (expected > kKeptRoomBytes) return std::nullopt;
    std::vector<Placed> placed;
    placed.reserve(placed_.size() + 1);
    for (const Placed& record : placed_)
        if (record.kept->first != id) placed.push_back(record);
    if (room) {
        // After the records of the same time, as writeRooms places a room given after the stored ones.
        const auto stored = keptTexts_.insert_or_assign(id, KeptText{keptText(entry, expected), 0});
        const Placed record{room->updatedAt, room->createdAt, &*stored.first};
        auto at =
            std::upper_bound(placed.begin(), placed.end(), record, [](const Placed& a, const Placed& b) {
                if (a.changed != b.changed) return a.changed > b.changed;
                return a.created > b.created;
            });
        placed.insert(at, record);
    }
    std::vector<std::string_view> pieces;
    pieces.reserve(2 * placed.size() + 2);
    pieces.emplace_back(placed.empty() ? "[]\n" : "[");
    for (size_t i = 0; i < placed.size(); ++i) {
        pieces.emplace_back(i == 0 ? "\n  " : ",\n  ");
        pieces.emplace_back(placed[i].kept->second.text);
    }
    if (!placed.empty()) pieces.emplace_back("\n]\n");
    bool reached = false;
    Written written = write(generation, pieces, &reached);
    if (reached) {
        if (!room) keptTexts_.erase(id);
        placed_ = std::move(placed);
    } else {
        keptTexts_.clear();
        placed_.clear();
        placedWhole_ = false;
    }
    return written;
}

std::string RoomFile::keptText(const Entry& entry, size_t expectedBytes) {
    JsonPrettyWriter writer(expectedBytes);
    writer.beginArray();
    encodeRecord(writer, entry);
    writer.endArray();
    std::string text = writer.takeText();
    text.resize(text.size() - kElementSuffix);
    text.erase(0, kElementPrefix);
    return text;
}

RoomFile::Written RoomFile::write(uint64_t generation, const std::string& text) {
    return write(generation, std::vector<std::string_view>{text});
}

RoomFile::Written RoomFile::write(uint64_t generation, const std::vector<std::string_view>& pieces,
                                  bool* reached) {
    Written written;
    if (reached) *reached = false;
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
    } else if (Result<FileStamp> now = fs_->stamp(path_);
               now && (!ownStamp_ || *now != *ownStamp_) && !fs_->isDirectory(path_)) {
        // Another program wrote the file since it was read or written here: its version is kept beside
        // it before this one replaces it, never overwritten unseen.
        auto kept = keepDamagedFileAside(*fs_, path_, Dates::unixWholeSeconds(Dates::now()), kOwnerOnly);
        if (!kept) {
            written.status = Status::error(Status::Code::ioError, changedUnkeptWarning(kept.status()));
            return written;
        }
        written.warning = changedKeptAsideWarning(*kept);
    }
    Result<FileStamp> stamp = fs_->writePiecesStamped(path_, pieces, kOwnerOnly);
    written.status = stamp.status();
    if (stamp) {
        writtenGeneration_ = generation;
        ownStamp_ = *stamp;
    }
    if (reached) *reached = written.status.ok();
    return written;
}

std::string RoomFile::changedKeptAsideWarning(const std::optional<Path>& backup) {
    return std::string(kFileName) + " 已被其他程序改动；改动后的文件已另存为 " +
           (backup ? backup->filename().string() : std::string("（已不存在）")) +
           "，再写入本程序的协作空间。";
}

std::string RoomFile::changedUnkeptWarning(const Status& why) {
    return std::string(kFileName) + " 已被其他程序改动，改动后的文件无法另存（" + why.message() +
           "）；在能另存之前不会覆盖它。";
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
