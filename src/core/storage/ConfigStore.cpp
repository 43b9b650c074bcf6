/*
 * Keeps a settings document in memory in step with its JSON file. A change made through apply or
 * replace holds the mutex while it takes in what another process stored, alters the document and
 * writes it, then releases the mutex before the error sink and the change listener run. write and
 * the methods ending in Locked rely on the caller holding the mutex; the constructor calls them
 * without it, as no other thread can have the object yet. unsavedDamagedFile_ holds back both
 * reading and writing until the damaged bytes are saved.
 */
#include "core/storage/ConfigStore.hpp"

#include "platform/DamagedFile.hpp"
#include "platform/Dates.hpp"
#include "platform/Paths.hpp"

#include <string>
#include <unordered_set>

namespace zerva {

namespace {

constexpr mode_t kOwnerOnly = 0600;

// Matches by id, so a stored profile wins over the built-in one with the same id and missing ones
// go to the end. It runs on each document read from the file, so that comparing it with cached_
// does not report profiles that were merely absent there.
void appendMissingBuiltInProfiles(ZervaConfig& config) {
    std::unordered_set<std::string> ids;
    for (const auto& agent : config.agents)
        ids.insert(agent.id);
    for (auto& profile : AgentProfile::defaultProfiles())
        if (!ids.count(profile.id)) config.agents.push_back(std::move(profile));
}

} // namespace

// Members are initialised in declaration order, and loadOrCreate uses fs_, configURL_, stamp_,
// writeStatus_ and unsavedDamagedFile_. These must therefore stay declared before cached_.
ConfigStore::ConfigStore(std::optional<Path> baseDirectory, std::shared_ptr<FileSystem> fileSystem)
    : fs_(std::move(fileSystem)),
      baseDirectory_(baseDirectory ? std::move(*baseDirectory) : defaultDirectory()),
      configURL_(baseDirectory_ / "config.json"), cached_(loadOrCreate()) {}

// Does nothing when the last write succeeded. If this write fails too, the sink is called from the
// destructor, so whatever it captures must still be alive.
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

// The sink is copied under the lock and called after it is released. Called inside, a sink that
// asks the store for anything would deadlock on the mutex.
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

// The shared copy is made on first request. Code that alters cached_ must reset shared_, or later
// callers get the old document; holders of an earlier pointer keep theirs unchanged.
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
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        // Must come before the copy in `before`: a rollback then returns to what the other process
        // stored, not to the older document. The listener also hears of that change when the
        // mutation's own write fails.
        changed = catchUpLocked();
        std::optional<ZervaConfig> before;
        before.emplace(cached_);
        mutation(cached_);
        shared_.reset();
        write(cached_);
        if (!writeStatus_.ok() && onFailure == OnFailedWrite::rollBack) cached_ = *before;
        // Compared after a possible rollback, so a change that was taken back does not count as
        // one.
        changed = changed || !(cached_ == *before);
        result.emplace(cached_);
        written = writeStatus_;
    }
    report(written);
    if (changed) notifyChanged();
    return std::move(*result);
}

void ConfigStore::replace(ZervaConfig config) {
    Status written;
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        changed = catchUpLocked();
        // Writes the new document before it becomes the live one, so a failed write needs no
        // rollback.
        write(config);
        if (writeStatus_.ok()) {
            changed = changed || !(cached_ == config);
            cached_ = std::move(config);
            shared_.reset();
        }
        written = writeStatus_;
    }
    report(written);
    if (changed) notifyChanged();
}

bool ConfigStore::reload() {
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        changed = catchUpLocked();
    }
    if (changed) notifyChanged();
    return changed;
}

void ConfigStore::setOnChange(ChangeListener listener) {
    std::lock_guard lock(mutex_);
    onChange_ = std::move(listener);
}

void ConfigStore::notifyChanged() {
    ChangeListener listener;
    {
        std::lock_guard lock(mutex_);
        listener = onChange_;
    }
    if (listener) listener();
}

// Without a stamp, the next catchUpLocked that can stamp the file reads it, whatever its state.
void ConfigStore::rememberStampLocked() {
    Result<FileStamp> stamp = fs_->stamp(configURL_);
    stamp_ = stamp ? std::optional<FileStamp>(*stamp) : std::nullopt;
}

bool ConfigStore::catchUpLocked() {
    if (unsavedDamagedFile_) return false;
    Result<FileStamp> seen = fs_->stamp(configURL_);
    if (!seen || (stamp_ && *seen == *stamp_))
        return false; // unchanged, or gone (the next write restores it)
    std::string bytes;
    Result<FileStamp> read = fs_->readStamped(configURL_, bytes);
    if (!read) return false;
    // Remembered before decoding, so a file that turns out to be damaged is not read again until
    // it changes once more.
    stamp_ = *read;
    std::optional<Json> json = loose::parse(bytes);
    if (!json) return false;
    try {
        ZervaConfig stored = ZervaConfig::fromJson(*json);
        appendMissingBuiltInProfiles(stored);
        // A file rewritten with equal content ends here: no listener call, and the shared snapshot
        // stays valid.
        if (stored == cached_) return false;
        cached_ = std::move(stored);
        shared_.reset();
        return true;
    } catch (const DecodeError&) {
    } catch (const Json::exception&) {
    }
    return false;
}

// A missing, unreadable, non-JSON or undecodable file all lead to the fresh document at the end;
// only the recorded reason differs.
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
            rememberStampLocked();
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
    // The old bytes are saved before write(fresh) replaces them. If that fails, the flag makes
    // write try again first.
    unsavedDamagedFile_ = !saveDamagedFile(&backup);
    // With no file there is neither a backup nor a failure, so an ordinary first start is not
    // reported as damage.
    if (backup || unsavedDamagedFile_) keptAside_ = KeptAside{std::move(reason), std::move(backup)};
    // No sink can be set this early, so a failure here shows in writeStatus() alone.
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

// Requires the mutex once the store is built. While damaged bytes are unsaved, each call tries
// again to save them and gives up without touching the file if it cannot.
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
    // The whole text is built before the file is touched, so a document that cannot be encoded
    // leaves the stored one as it was.
    try {
        text = dumpPretty(config.toJson());
    } catch (const Json::exception& error) {
        writeStatus_ = Status::error(Status::Code::invalidArgument,
                                     "encode " + configURL_.string() + ": " + error.what());
        return;
    }
    // The written file's own stamp (the write sets its mode): a file another program put in its place
    // right after is read at the next change, not taken for this one.
    Result<FileStamp> stamped = fs_->writePiecesStamped(configURL_, {text}, kOwnerOnly);
    writeStatus_ = stamped.status();
    if (stamped) stamp_ = *stamped;
}

} // namespace zerva
