#include "core/storage/SpaceHiddenSessionRegistry.hpp"

#include "platform/DamagedFile.hpp"
#include "platform/Dates.hpp"
#include "platform/Json.hpp"
#include "platform/Paths.hpp"
#include "platform/Text.hpp"

#include <map>

namespace zerva {

namespace {

constexpr mode_t kOwnerOnly = 0600;

} // namespace

SpaceHiddenSessionRegistry::SpaceHiddenSessionRegistry(Path dataRoot, std::shared_ptr<FileSystem> fileSystem)
    : fs_(std::move(fileSystem)), dataRoot_(std::move(dataRoot)), fileURL_(dataRoot_ / kFileName) {}

std::shared_ptr<SpaceHiddenSessionRegistry> SpaceHiddenSessionRegistry::shared() {
    // Process-wide on purpose: every room engine and every session listing must see the same ids, and
    // the listings are static functions without an engine at hand.
    static std::mutex tableMutex;
    static std::map<Path, std::shared_ptr<SpaceHiddenSessionRegistry>> table;
    const Path root = Paths::dataRoot();
    std::lock_guard lock(tableMutex);
    auto& registry = table[root];
    if (!registry) registry = std::make_shared<SpaceHiddenSessionRegistry>(root);
    return registry;
}

std::optional<SpaceHiddenSessionRegistry::IDs> SpaceHiddenSessionRegistry::readFileLocked() const {
    if (!fs_->exists(fileURL_)) return IDs();
    Result<std::string> bytes = fs_->readFile(fileURL_);
    std::optional<Json> json = bytes ? loose::parse(*bytes) : std::nullopt;
    if (!json || !json->is_array()) return std::nullopt;
    IDs ids;
    for (const Json& id : *json) {
        if (!id.is_string()) return std::nullopt;
        ids.insert(id.get<std::string>());
    }
    return ids;
}

void SpaceHiddenSessionRegistry::loadLocked() {
    if (ids_) return;
    std::optional<IDs> read = readFileLocked();
    ids_ = std::make_shared<const IDs>(read ? std::move(*read) : IDs());
    if (!read) damagedUnsaved_ = true;
}

bool SpaceHiddenSessionRegistry::contains(std::string_view sessionID) {
    const std::string id = Text::trim(sessionID);
    if (id.empty()) return false;
    std::lock_guard lock(mutex_);
    loadLocked();
    return ids_->count(id) > 0;
}

std::shared_ptr<const SpaceHiddenSessionRegistry::IDs> SpaceHiddenSessionRegistry::snapshot() {
    std::lock_guard lock(mutex_);
    loadLocked();
    return ids_;
}

std::optional<std::string> SpaceHiddenSessionRegistry::add(std::string_view sessionID) {
    const std::string id = Text::trim(sessionID);
    if (id.empty()) return std::nullopt;
    std::lock_guard lock(mutex_);
    loadLocked();
    if (ids_->count(id) && writeStatus_.ok()) return std::nullopt;
    auto grown = std::make_shared<IDs>(*ids_); // snapshots handed out stay as they were
    grown->insert(id);
    // Another process that owned the room files since our load may have added ids: keep them too.
    if (!damagedUnsaved_)
        if (std::optional<IDs> onDisk = readFileLocked()) grown->insert(onDisk->begin(), onDisk->end());
    ids_ = std::move(grown);
    return writeLocked();
}

Status SpaceHiddenSessionRegistry::writeStatus() {
    std::lock_guard lock(mutex_);
    return writeStatus_;
}

Status SpaceHiddenSessionRegistry::flush() {
    std::lock_guard lock(mutex_);
    if (!ids_ || writeStatus_.ok()) return writeStatus_;
    (void)writeLocked(); // a warning was given with the write that found the damage
    return writeStatus_;
}

std::optional<std::string> SpaceHiddenSessionRegistry::writeLocked() {
    std::optional<std::string> warning;
    fs_->createDirectories(dataRoot_);
    if (damagedUnsaved_) {
        auto kept = keepDamagedFileAside(*fs_, fileURL_, Dates::unixWholeSeconds(Dates::now()), kOwnerOnly);
        if (!kept) { // its bytes stay where they are until they can be kept
            writeStatus_ = Status::error(Status::Code::ioError,
                                         "write " + fileURL_.string() +
                                             ": its damaged content could not be saved aside first");
            return std::nullopt;
        }
        damagedUnsaved_ = false;
        if (kept->has_value())
            warning = std::string("隐藏会话登记文件 ") + kFileName + " 无法读取，已另存为 " +
                      (*kept)->filename().string() + "。";
    }
    Json list = Json::array();
    for (const std::string& registered : *ids_) // std::set: ascending order
        list.push_back(registered);
    writeStatus_ = fs_->writeFileAtomic(fileURL_, dumpCompact(list), kOwnerOnly);
    return warning;
}

} // namespace zerva
