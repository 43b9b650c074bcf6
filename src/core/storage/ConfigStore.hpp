#pragma once
// Owns config.json in the data root: one live ZervaConfig in memory, handed out as copies; every change
// rewrites the whole file atomically, pretty-printed with sorted keys and readable by its owner only.
// A file that cannot be read or decoded is saved as "config.json.bak.<unix seconds>" (".1", ".2", … when
// that name is taken) and replaced by a fresh document; its bytes are never overwritten unless saved first.
//
// Thread rule: any thread may call; one mutex serialises current/update/replace and every file write.
// No operation throws. A change whose write fails is taken back from the live document (unless its caller
// keeps it), so a change answered as failed is never written by a later one; the failure goes to the write
// error sink (called with no lock held) and stays in writeStatus() until a later write succeeds: the next
// change, flush() or the destructor. Temporary files of interrupted writes are removed at load.
// Other processes: every change first reads config.json again when it is no longer the file this store
// last read or wrote (size, modification time, inode), so a change lands on what is stored, never on a
// stale copy; reload() does the same on request (a file watch). A file another process left damaged is
// not taken: the live document stays. Every change of the live document, whatever its route, is told to
// the change listener, on the thread that made it, with no lock held.
#include "core/models/ZervaConfig.hpp"
#include "platform/FileSystem.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace zerva {

class ConfigStore {
public:
    // Works in `baseDirectory`, else in defaultDirectory(); creates the folder (failure ignored), then loads
    // config.json, or writes a fresh document when there is none or it is damaged. Built-in agent profiles
    // missing from a loaded file are appended in memory only; they reach the file with the next change.
    explicit ConfigStore(std::optional<Path> baseDirectory = std::nullopt,
                         std::shared_ptr<FileSystem> fileSystem = makePosixFileSystem());
    // Writes the live document once more when the file is behind it.
    ~ConfigStore();
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;

    // The data root ($XDG_CONFIG_HOME/Zerva, else ~/.config/Zerva). Creates nothing.
    static Path defaultDirectory();

    const Path& baseDirectory() const { return baseDirectory_; }
    const Path& configURL() const { return configURL_; }

    // A copy of the live document.
    ZervaConfig current() const;
    // The same as current(), shared: one copy per change instead of one per call. Never null.
    std::shared_ptr<const ZervaConfig> snapshot() const;
    // What becomes of a change whose write failed: taken back (what a caller that answers the failure
    // wants), or kept in memory to be written later (state found again at every start, such as a scan).
    enum class OnFailedWrite { rollBack, keep };
    // Runs `mutation` on the live document under the store's lock, writes the file (also when nothing
    // changed) and returns a copy of the live document. The mutation must not call the store: the lock is
    // not re-entrant. When the write fails, writeStatus() says why and the change is rolled back unless
    // `onFailure` keeps it.
    ZervaConfig update(const std::function<void(ZervaConfig&)>& mutation,
                       OnFailedWrite onFailure = OnFailedWrite::rollBack);
    // A change and the outcome of its own write (writeStatus() may already tell of a later change made on
    // another thread): what a caller that answers the outcome uses. Rolled back when the write failed.
    struct Change {
        ZervaConfig config; // the live document afterwards
        Status written;
    };
    Change change(const std::function<void(ZervaConfig&)>& mutation);
    // Makes `config` the live document and writes the file; a failed write leaves the former document.
    void replace(ZervaConfig config);

    // Reads config.json again when another process replaced or rewrote it since this store last read or
    // wrote it; true when the live document changed (the change listener has then been told).
    bool reload();
    using ChangeListener = std::function<void()>;
    // Called after every change of the live document: update, change, replace or a reload that found
    // another process's change. It may call the store.
    void setOnChange(ChangeListener listener);

    using WriteErrorSink = std::function<void(const Status& failure)>;
    // Receives every failed write of config.json; its message names the file and the reason.
    void setOnWriteError(WriteErrorSink sink);
    // Ok when config.json holds the live document; else why the latest write failed.
    Status writeStatus() const;
    // Writes the live document when the file is behind it; the outcome.
    Status flush();

    // A config.json that could not be loaded at start and was replaced by a fresh document (with a new
    // pairing token): why, and where its bytes went (none when they could not be saved yet).
    struct KeptAside {
        std::string reason;
        std::optional<Path> backup;
    };
    const std::optional<KeptAside>& keptAside() const { return keptAside_; }
    // The log line (and the desktop's notice) for it.
    static std::string keptAsideText(const KeptAside& kept);

private:
    // Creates the folder (failure ignored), then loads or creates the document.
    ZervaConfig loadOrCreate();
    // Saves the bytes of config.json under a free backup name: a copy, else the file itself moved aside.
    // True when they are saved (or there is no file any more).
    // `backup` receives the path they were saved under.
    bool saveDamagedFile(std::optional<Path>* backup = nullptr);
    ZervaConfig apply(const std::function<void(ZervaConfig&)>& mutation, OnFailedWrite onFailure,
                      Status& written);
    // Writes under the lock and records the outcome in writeStatus_.
    void write(const ZervaConfig& config);
    // Hands a failed write to the sink; called without the lock.
    void report(const Status& written);
    // Takes what another process stored since the file was last read or written here; true when the live
    // document changed. Under the lock.
    bool catchUpLocked();
    void rememberStampLocked();
    // Tells the change listener; called without the lock.
    void notifyChanged();

    std::shared_ptr<FileSystem> fs_;
    Path baseDirectory_;
    Path configURL_;
    mutable std::mutex mutex_;
    // config.json still holds damaged bytes that could not be saved; no write may replace them until they
    // are. Guarded by mutex_; declared before cached_, which the constructor loads.
    bool unsavedDamagedFile_ = false;
    std::optional<KeptAside> keptAside_; // set by the constructor only
    Status writeStatus_;          // guarded by mutex_; set by every write, from the constructor's on
    WriteErrorSink onWriteError_; // guarded by mutex_
    ChangeListener onChange_;     // guarded by mutex_
    std::optional<FileStamp> stamp_; // of config.json when last read or written here; guarded by mutex_
    ZervaConfig cached_;          // guarded by mutex_
    mutable std::shared_ptr<const ZervaConfig>
        shared_; // a copy of cached_, made on demand; guarded by mutex_
};

} // namespace zerva
