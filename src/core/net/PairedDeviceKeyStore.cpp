/*
 * Keeps each paired device's public key in memory, with a JSON file behind it. The constructor
 * loads the file, record checks a key and rewrites the whole file, and publicKey answers from
 * memory alone. Ids are normalized on all three paths, so case and outer spaces do not matter.
 */
#include "core/net/PairedDeviceKeyStore.hpp"

#include "platform/Crypto.hpp"
#include "platform/Json.hpp"
#include "platform/Text.hpp"

namespace zerva {
namespace {

std::string normalizedID(const std::string& deviceID) {
    return Text::lowercase(Text::trim(deviceID));
}

} // namespace

PairedDeviceKeyStore::PairedDeviceKeyStore(Path folder, std::shared_ptr<FileSystem> fileSystem)
    : fs_(std::move(fileSystem)), file_(std::move(folder) / kFileName) {
    Result<std::string> text = fs_->readFile(file_);
    // A file that is missing, unreadable or of the wrong shape leaves the store empty and raises
    // no error.
    if (!text) return;
    std::optional<Json> document = loose::parse(*text);
    if (!document || !document->is_object()) return;
    auto devices = document->find("devices");
    if (devices == document->end() || !devices->is_object()) return;
    for (const auto& [id, key] : devices->items()) {
        // Unusable entries are skipped one by one, so the rest still load.
        if (!key.is_string() || keys_.size() >= kMaxDevices) continue;
        auto raw = Crypto::base64Decode(key.get<std::string>());
        if (raw && raw->size() == 32 && !normalizedID(id).empty())
            keys_[normalizedID(id)] = key.get<std::string>();
    }
}

Status PairedDeviceKeyStore::record(const std::string& deviceID, const std::string& publicKeyBase64) {
    const std::string id = normalizedID(deviceID);
    const std::string key = Text::trim(publicKeyBase64);
    auto raw = Crypto::base64Decode(key);
    if (id.empty() || !raw || raw->size() != 32)
        return Status::error(Status::Code::invalidArgument,
                             "paired device key: not a device id and a 32-byte key");
    std::lock_guard lock(mutex_);
    auto it = keys_.find(id);
    // An unchanged key costs no write, unless the last write failed; then recording it again
    // retries the file.
    if (it != keys_.end() && it->second == key && !fileBehind_) return Status::success();
    if (it == keys_.end() && keys_.size() >= kMaxDevices)
        return Status::error(Status::Code::invalidArgument, "paired device key: too many devices");
    // Memory is updated before the file, so the key is in use even when the returned status
    // reports a failed write.
    keys_[id] = key;
    Json devices = Json::object();
    for (const auto& [name, value] : keys_)
        devices[name] = value;
    Status written = fs_->writeFileAtomic(file_, dumpPretty(Json{{"devices", devices}}), 0600);
    fileBehind_ = !written.ok();
    return written;
}

std::optional<std::string> PairedDeviceKeyStore::publicKey(const std::string& deviceID) const {
    std::lock_guard lock(mutex_);
    auto it = keys_.find(normalizedID(deviceID));
    if (it == keys_.end()) return std::nullopt;
    return it->second;
}

} // namespace zerva
