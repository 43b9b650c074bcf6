#include "core/spaces/RoomFile.hpp"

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

std::optional<std::string> RoomFile::encode(std::vector<const SpaceRoom*> rooms) {
    std::stable_sort(rooms.begin(), rooms.end(),
                     [](const SpaceRoom* a, const SpaceRoom* b) { return newerFirst(*a, *b); });
    // The text is about the size of the messages' own texts; reserving it spares copies of a large file.
    size_t expected = 0;
    for (const SpaceRoom* room : rooms)
        for (const SpaceMessage& message : room->messages)
            expected += message.content.size() + (message.reasoning ? message.reasoning->size() : 0) + 512;
    try {
        Json list = Json::array();
        for (const SpaceRoom* room : rooms)
            list.push_back(*room);
        return dumpPretty(list, expected);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

RoomFile::Written RoomFile::write(uint64_t generation, const std::string& text) {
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
    written.status = fs_->writeFileAtomic(path_, text, kOwnerOnly);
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
