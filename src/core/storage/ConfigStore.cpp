#include "core/storage/ConfigStore.hpp"

#include "platform/DamagedFile.hpp"
#include "platform/Dates.hpp"
#include "platform/Paths.hpp"

#include <string>
#include <unordered_set>

namespace zerva {

namespace {

constexpr mode_t kOwnerOnly = 0600;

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

std::shared_ptr<const ZervaConfig> ConfigStore::snapshot() const {
    std::lock_guard lock(mutex_);
    if (!shared_) shared_ = std::make_shared<const ZervaConfig>(cached_);
    return shared_;
}

ZervaConfig ConfigStore::update(const std::function<void(ZervaConfig&)>& mutation, OnFailedWrite onFailure) {
    Status ignored;
    return apply(mutation, onFailure, ignored);
}

ConfigStore::Change ConfigStore::change(const std::function<void(ZervaConfig&)>& mutation) {
    Status written;
    ZervaConfig config = apply(mutation, OnFailedWrite::rollBack, written);
    return {std::move(config), std::move(written)};
}

ZervaConfig ConfigStore::apply(const std::function<void(ZervaConfig&)>& mutation, OnFailedWrite onFailure,
                               Status& written) {
    // Not default-constructed: a fresh document draws a new id, token and key pair only to be overwritten.
    std::optional<ZervaConfig> result;
    {
        std::lock_guard lock(mutex_);
        std::optional<ZervaConfig> before;
        if (onFailure == OnFailedWrite::rollBack) before.emplace(cached_);
        mutation(cached_);
        shared_.reset();
        write(cached_);
        if (!writeStatus_.ok() && before) cached_ = std::move(*before);
        result.emplace(cached_);
        written = writeStatus_;
    }
    report(written);
    return std::move(*result);
}

void ConfigStore::replace(ZervaConfig config) {
    Status written;
    {
        std::lock_guard lock(mutex_);
        write(config);
        if (writeStatus_.ok()) {
            cached_ = std::move(config);
            shared_.reset();
        }
        written = writeStatus_;
    }
    report(written);
}

ZervaConfig ConfigStore::loadOrCreate() {
    fs_->createDirectories(baseDirectory_);
    removeInterruptedWrites(*fs_, baseDirectory_, configURL_.filename().string());
    auto bytes = fs_->readFile(configURL_);
    std::string reason;
    if (!bytes) {
        reason = bytes.status().message();
    } else if (std::optional<Json> json = loose::parse(*bytes)) {
        try {
            ZervaConfig config = ZervaConfig::fromJson(*json);
            appendMissingBuiltInProfiles(config);
            return config;
        } catch (const DecodeError& error) {
            reason = error.what();
        } catch (const Json::exception& error) {
            reason = error.what();
        }
    } else {
        reason = "not JSON";
    }
    ZervaConfig fresh;
    std::optional<Path> backup;
    unsavedDamagedFile_ = !saveDamagedFile(&backup);
    if (backup || unsavedDamagedFile_) keptAside_ = KeptAside{std::move(reason), std::move(backup)};
    write(fresh);
    return fresh;
}

bool ConfigStore::saveDamagedFile(std::optional<Path>* backup) {
    auto kept = keepDamagedFileAside(*fs_, configURL_, Dates::unixWholeSeconds(Dates::now()), kOwnerOnly);
    if (kept && backup) *backup = *kept;
    return kept.ok();
}

std::string ConfigStore::keptAsideText(const KeptAside& kept) {
    std::string text = "config.json 无法读取（" + kept.reason + "）";
    if (kept.backup)
        text += "，已另存为 " + kept.backup->filename().string();
    else
        text += "，原文件暂时无法另存，保留不动";
    return text + "；已生成新的配置和配对令牌，之前配对的设备需要重新配对";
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
