#include "core/storage/ConfigStore.hpp"

#include "platform/Dates.hpp"
#include "platform/Paths.hpp"

#include <string>
#include <unordered_set>

namespace zerva {

namespace {

constexpr mode_t kOwnerOnly = 0600;
// Backups of one second are numbered up to this; beyond it something else is filling the folder.
constexpr int kMaxBackupsPerSecond = 1000;

Path backupPath(const Path& folder, int64_t seconds, int number) {
    std::string name = "config.json.bak." + std::to_string(seconds);
    if (number > 0) name += "." + std::to_string(number);
    return folder / name;
}

void appendMissingBuiltInProfiles(ZervaConfig& config) {
    std::unordered_set<std::string> ids;
    for (const auto& agent : config.agents)
        ids.insert(agent.id);
    for (auto& profile : AgentProfile::defaultProfiles())
        if (!ids.count(profile.id)) config.agents.push_back(std::move(profile));
}

} // namespace

ConfigStore::ConfigStore(std::optional<Path> baseDirectory, std::shared_ptr<FileSystem> fileSystem)
    : fs_(std::move(fileSystem)),
      baseDirectory_(baseDirectory ? std::move(*baseDirectory) : defaultDirectory()),
      configURL_(baseDirectory_ / "config.json"), cached_(loadOrCreate()) {}

ConfigStore::~ConfigStore() {
    (void)flush();
}

void ConfigStore::setOnWriteError(WriteErrorSink sink) {
    std::lock_guard lock(mutex_);
    onWriteError_ = std::move(sink);
}

Status ConfigStore::writeStatus() const {
    std::lock_guard lock(mutex_);
    return writeStatus_;
}

Status ConfigStore::flush() {
    Status written;
    {
        std::lock_guard lock(mutex_);
        if (writeStatus_.ok()) return writeStatus_;
        write(cached_);
        written = writeStatus_;
    }
    report(written);
    return written;
}

void ConfigStore::report(const Status& written) {
    if (written.ok()) return;
    WriteErrorSink sink;
    {
        std::lock_guard lock(mutex_);
        sink = onWriteError_;
    }
    if (sink) sink(written);
}

Path ConfigStore::defaultDirectory() {
    return Paths::dataRoot();
}

ZervaConfig ConfigStore::current() const {
    std::lock_guard lock(mutex_);
    return cached_;
}

ZervaConfig ConfigStore::update(const std::function<void(ZervaConfig&)>& mutation) {
    ZervaConfig result;
    Status written;
    {
        std::lock_guard lock(mutex_);
        mutation(cached_);
        write(cached_);
        result = cached_;
        written = writeStatus_;
    }
    report(written);
    return result;
}

void ConfigStore::replace(ZervaConfig config) {
    Status written;
    {
        std::lock_guard lock(mutex_);
        cached_ = std::move(config);
        write(cached_);
        written = writeStatus_;
    }
    report(written);
}

ZervaConfig ConfigStore::loadOrCreate() {
    fs_->createDirectories(baseDirectory_);
    removeInterruptedWrites(*fs_, baseDirectory_);
    auto bytes = fs_->readFile(configURL_);
    if (std::optional<Json> json = bytes ? loose::parse(*bytes) : std::nullopt) {
        try {
            ZervaConfig config = ZervaConfig::fromJson(*json);
            appendMissingBuiltInProfiles(config);
            return config;
        } catch (const DecodeError&) {
        } catch (const Json::exception&) {
        }
    }
    ZervaConfig fresh;
    unsavedDamagedFile_ = !saveDamagedFile();
    write(fresh);
    return fresh;
}

bool ConfigStore::saveDamagedFile() {
    if (!fs_->exists(configURL_)) return true;
    const int64_t seconds = Dates::unixWholeSeconds(Dates::now());
    for (int n = 0; n < kMaxBackupsPerSecond; ++n) {
        Status copied =
            fs_->copyFileExclusive(configURL_, backupPath(baseDirectory_, seconds, n), kOwnerOnly);
        if (copied.ok()) return true;
        if (copied.code() != Status::Code::alreadyExists) break;
    }
    // The bytes could not be copied (often because they cannot be read): move the file itself aside.
    for (int n = 0; n < kMaxBackupsPerSecond; ++n) {
        Path target = backupPath(baseDirectory_, seconds, n);
        if (fs_->exists(target)) continue;
        if (!fs_->rename(configURL_, target).ok()) return false;
        fs_->setMode(target, kOwnerOnly);
        return true;
    }
    return false;
}

void ConfigStore::write(const ZervaConfig& config) {
    if (unsavedDamagedFile_) {
        if (!saveDamagedFile()) {
            writeStatus_ = Status::error(Status::Code::ioError,
                                         "write " + configURL_.string() +
                                             ": its damaged content could not be saved aside first");
            return;
        }
        unsavedDamagedFile_ = false;
    }
    std::string text;
    try {
        text = dumpPretty(config.toJson());
    } catch (const Json::exception& error) {
        writeStatus_ = Status::error(Status::Code::invalidArgument,
                                     "encode " + configURL_.string() + ": " + error.what());
        return;
    }
    writeStatus_ = fs_->writeFileAtomic(configURL_, text, kOwnerOnly);
    if (writeStatus_.ok()) fs_->setMode(configURL_, kOwnerOnly);
}

} // namespace zerva
