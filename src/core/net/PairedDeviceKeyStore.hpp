#pragma once
// The public keys of the phones paired with this gateway, by device id, that authenticate relayed envelopes.
// A key is learned only from a phone's registration over an authenticated route (never from what the cloud
// offers), and kept in "relay_paired_devices.json" (mode 0600) in the data root, so relayed traffic works
// again after a restart. Thread rule: any thread; one mutex guards the map and the file.
#include "platform/FileSystem.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zerva {

class PairedDeviceKeyStore {
public:
    static constexpr size_t kMaxDevices = 256;
    static constexpr const char* kFileName = "relay_paired_devices.json";

    // Loads the file from `folder`; a missing or damaged file is an empty store (a damaged one is replaced
    // with the next change).
    explicit PairedDeviceKeyStore(Path folder,
                                  std::shared_ptr<FileSystem> fileSystem = makePosixFileSystem());

    // Keeps `publicKeyBase64` (trimmed; standard base64 of 32 bytes) for the device id (trimmed, lower-cased)
    // and writes the file. Refuses a blank id, a key of another form, and a new device beyond kMaxDevices;
    // a write failure is returned and the key is still kept in memory (relayed traffic works until the
    // restart), and the next record writes the file again, the same key included.
    Status record(const std::string& deviceID, const std::string& publicKeyBase64);
    // The key of that device id (any case), or none.
    std::optional<std::string> publicKey(const std::string& deviceID) const;

private:
    std::shared_ptr<FileSystem> fs_;
    Path file_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> keys_; // guarded by mutex_
    bool fileBehind_ = false;                 // guarded by mutex_: the latest write failed
};

} // namespace zerva
