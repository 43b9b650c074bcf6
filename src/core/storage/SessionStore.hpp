#pragma once
// SessionStore: the gateway's own conversations, one JSON file per session in "<base>/sessions", and an
// in-memory index of their summaries (the fields lists, search and folding read) and of the grams of their
// folded titles and messages (SessionSearchIndex), which tells search the few sessions it must read.
// Messages stay on disk and are read when a session is opened or changed, and when a search may have hit it
// (also for the snippet of a hit on the title); the few sessions written last are kept whole as written, so a
// turn's run of changes to one session reads its file once. A change adds only the grams of the texts it
// brought, in a slot of their own beside the session's (see Entry::appended).
// Loading: at construction (Loading::now), or with Loading::later on a thread of its own started by
// loadInBackground() (or by the first operation, on its own thread, when that comes first). Every
// operation waits for the load, at most kLoadWait; past that it answers from what is indexed, and the load
// then adds only the sessions not changed meanwhile. A file whose stamp matches its record in the summary
// cache (SessionSummaryCache, in the folder) is listed from that record, any other (Loading::later) from
// its summary alone; their grams come after the load has been announced, read from the files again on the
// loading thread at a lower priority, and a search waits for them (at most kLoadWait; past that it reads
// every session still without grams as a candidate). The cache is written
// again after a load of enough files that found it missing, damaged or behind the files.
//
// Thread rule: any thread may call any operation; one non-recursive mutex guards the index and every file
// write, so operations on different sessions are serialised too. The only callback is the write error
// sink, called on the thread of the failed change with no lock held.
// Files changed by others: the folder is watched (inotify); before each operation the files named by the
// changes since the last one are checked against the size, modification time and inode the index holds,
// and read again, dropped (gone or no longer decoding) or added. Without a watch (the system's limit
// reached) an opened session's own file is still checked.
// Failure rule: a change always reaches the index. A write or removal that fails is reported to the write
// error sink (outside the lock) and by fileStatus(); until its file is written the session is held whole in
// memory, and the file is written again with the next change of any session, by flush() and by the
// destructor. Errors of the folder and the listing are not reported. A file that cannot be read or does
// not decode is skipped and left untouched on disk; a message of a file that does not decode is left out
// and the rest of the session loads. The load tells the load notice sink of each such file once (its name,
// the reason). Before a file with messages left out is first written over, its bytes are copied beside it
// (keepDamagedFileAside); while that fails the file is not written. Temporary files of writes that a crash
// interrupted are removed by the load once it has listed the sessions. A session whose id fails
// NativeSessionReader::isSafeSessionID is held in memory only: no path is ever built from it. Version checks
// and unknown ids are reported through Outcome.
#include "core/models/PylonSession.hpp"
#include "core/storage/SessionSearchIndex.hpp"
#include "core/storage/SessionSummaryCache.hpp"
#include "platform/DirectoryWatch.hpp"
#include "platform/FileSystem.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace zerva {

struct SessionDigest;

class SessionStore {
public:
    struct StoreError {
        enum class Kind { conflict, notFound };
        Kind kind = Kind::notFound;
        // The session's current counters (conflict only).
        int64_t revision = 0;
        int64_t generation = 0;

        static StoreError conflict(int64_t revision, int64_t generation) {
            return {Kind::conflict, revision, generation};
        }
        static StoreError notFound() { return {Kind::notFound, 0, 0}; }
        std::string description() const;
        bool operator==(const StoreError&) const = default;
    };

    // A value, or the StoreError that explains why there is none.
    template <typename T> class Outcome {
    public:
        Outcome(T value) : state_(std::move(value)) {}
        Outcome(StoreError error) : state_(std::move(error)) {}
        bool ok() const { return std::holds_alternative<T>(state_); }
        explicit operator bool() const { return ok(); }
        const T& value() const { return std::get<T>(state_); }
        const T& operator*() const { return value(); }
        const T* operator->() const { return &value(); }
        const StoreError& error() const { return std::get<StoreError>(state_); }

    private:
        std::variant<T, StoreError> state_;
    };
    struct Done {};

    struct Versions {
        int64_t revision = 0;
        int64_t generation = 0;
        bool operator==(const Versions&) const = default;
    };
    struct ListPage {
        std::vector<PylonSession> items; // summaries: messages not loaded, summaryMessageCount set
        int64_t total = 0;
        bool hasMore = false;
    };
    // The same page without copies: the index's own summaries, which a change replaces rather than alters.
    struct SummaryPage {
        std::vector<std::shared_ptr<const PylonSession>> items;
        int64_t total = 0;
        bool hasMore = false;
    };
    struct SearchHit {
        PylonSession session; // a summary
        std::string snippet;
    };
    struct MessagePage {
        std::vector<PylonMessage> rows;
        int64_t total = 0;
        std::string appliedOrder; // "latest" or "oldest"
    };

    enum class Loading { now, later };
    // When a change reaches the session's file: before the call returns, or at the next flush() (or the
    // next change written at once), so that a caller can answer first; reads see the change at once.
    enum class Save { now, atFlush };
    static constexpr std::chrono::seconds kLoadWait{20};

    // `baseDirectory` absent: the data root (Paths::dataRoot()). `fileSystem` absent: the real one.
    // Creates "<base>/sessions" (a failure is ignored) and indexes every "*.json" file in it, at once or
    // (Loading::later) from loadInBackground() on.
    explicit SessionStore(std::optional<Path> baseDirectory = std::nullopt,
                          std::shared_ptr<FileSystem> fileSystem = nullptr, Loading loading = Loading::now);
    // Ends a load still running (at its next file) and writes the files still behind the cache (see flush).
    ~SessionStore();
    // Starts the load of a store made with Loading::later; does nothing once it has started.
    void loadInBackground();
    // Whether the load has finished (always true with Loading::now).
    bool loaded() const;
    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;

    using WriteErrorSink = std::function<void(const Status& failure)>;
    // Receives every failed write or removal; its message names the file and the reason.
    void setOnWriteError(WriteErrorSink sink);
    using LoadNoticeSink = std::function<void(const std::string& line)>;
    // Receives one line for each file the load could not read as a session, or read with messages left
    // out, naming the file and why; on the loading thread, with no lock held. Set before the load starts.
    void setOnLoadNotice(LoadNoticeSink sink);
    // Ok when the file of session `id` matches the cache (or the session lives in the cache only); else
    // the failure of its latest write, until a later write succeeds.
    Status fileStatus(const std::string& id) const;
    // Writes every session whose file is behind the cache (a failed write, or a change saved atFlush); the
    // first failure, or ok.
    Status flush();

    const Path& sessionsDirectory() const { return sessionsDirectory_; }

    // A new session with a random lower-case id, revision 1 and generation 1. `cwd` is trimmed, and with
    // `expandLocalTilde` a leading "~" is expanded.
    PylonSession create(const std::string& agentID, std::string_view cwd, const std::string& model,
                        const std::string& provider, const std::string& title, bool expandLocalTilde);
    // The whole session, messages read from its file.
    std::optional<PylonSession> get(const std::string& id) const;
    // The same without a copy where the store keeps it whole: its own, never changed. A caller lets go of it
    // before it changes the session, else that change copies it.
    std::shared_ptr<const PylonSession> shared(const std::string& id) const;
    // Newest first. An absent or empty agent id or folder prefix means no filter; the prefix matches the
    // folder itself and folders below it, both sides normalised. `limit` below 1 counts as 1.
    ListPage list(const std::optional<std::string>& agentID, const std::optional<std::string>& cwdPrefix,
                  int64_t limit, int64_t offset) const;
    SummaryPage summaries(const std::optional<std::string>& agentID,
                          const std::optional<std::string>& cwdPrefix, int64_t limit, int64_t offset) const;
    // Case-insensitive search of titles and message contents, newest session first, at most `limit` hits
    // (at least one when anything matches). A blank query gives no hits.
    std::vector<SearchHit> search(std::string_view query, const std::optional<std::string>& agentID,
                                  int64_t limit) const;
    // The session's summary as the index holds it (messages not loaded, summaryMessageCount set), or null.
    std::shared_ptr<const PylonSession> summary(const std::string& id) const;
    Outcome<Versions> snapshot(const std::string& id) const;
    // An absent expectation is not checked. On conflict nothing changes.
    Outcome<PylonSession> rename(const std::string& id, std::string_view title,
                                 std::optional<int64_t> expectedRevision,
                                 std::optional<int64_t> expectedGeneration);
    Outcome<Done> remove(const std::string& id, std::optional<int64_t> expectedRevision,
                         std::optional<int64_t> expectedGeneration);
    // The session as changed, or null when the id is not cached. It is the store's own copy of what the
    // file now holds, never changed: a caller that drops it lets the next change take it without a copy.
    // With `autoTitleFromFirstUser`, a user message names a session whose title is blank after its first
    // non-empty line (36 characters, then "…"). A content or reasoning longer than MessageText::kKeptBytes
    // is kept cut there, the cut marked. The message's grams are made outside the lock, so a long message
    // does not hold up other sessions' operations.
    std::shared_ptr<const PylonSession> appendMessage(const std::string& id, PylonMessage message,
                                                      bool autoTitleFromFirstUser, Save save = Save::now);
    // Updates the last tool message with this non-empty call id, else appends a new tool message.
    std::shared_ptr<const PylonSession>
    upsertToolMessage(const std::string& id, const std::string& toolCallID, const std::string& toolName,
                      const std::string& content, const std::string& status);
    // Does nothing for an unknown id, an empty external id or the value already stored.
    void setExternalSessionID(const std::string& id, const std::string& externalID);
    void setModel(const std::string& id, const std::string& provider, const std::string& model);
    Outcome<MessagePage> messagesPage(const std::string& id, int64_t limit, int64_t offset,
                                      std::string_view order) const;
    // Stores the session whole, counters and dates as given.
    void upsert(const PylonSession& session);

    // "latest": the `limit` messages that end `offset` before the end; anything else: from `offset` on.
    // Rows stay oldest first either way.
    static MessagePage paginateMessages(const std::vector<PylonMessage>& messages, int64_t limit,
                                        int64_t offset, std::string_view order);
    // The rows [first, last) of that page among `total` messages, and the order applied.
    struct PageRange {
        int64_t first = 0;
        int64_t last = 0;
        std::string appliedOrder;
    };
    static PageRange pageRange(int64_t total, int64_t limit, int64_t offset, std::string_view order);
    // Trimmed; "", "~" and "~/rest" become the home folder (plus "/rest"); anything else is returned trimmed.
    static std::string expandTilde(std::string_view path);
    // Why a session cannot work in `cwd` as create() would store it (a folder whose name is not UTF-8, as
    // under such a home folder, cannot be told to a phone or written into a session), or none.
    static std::optional<std::string> unusableFolder(std::string_view cwd, bool expandLocalTilde);

private:
    struct Entry {
        std::shared_ptr<const PylonSession> summary; // without messages; replaced, never changed
        // The normalised cwd the prefix filter compares, and the folded title; both empty for a session
        // listed from the summary cache until its grams are read.
        std::string folder;
        std::string foldedTitle;
        std::optional<std::string> fileName; // the file it was read from or last written to
        FileStamp stamp;                     // of that file when it was read or written
        // The whole session while no file holds it (kept apart, a failed write, a change saved later).
        // Never changed while shared.
        std::shared_ptr<PylonSession> held;
        // What the file holds, for the few sessions written or read last: their next change need not read
        // it, and takes it without a copy when no caller holds it any more. Never changed while shared.
        std::shared_ptr<PylonSession> written;
        SessionSearchIndex::Slot slot = SessionSearchIndex::kNoSlot; // its grams in index_
        // The grams of texts its changes added since, one slot each (only with a slot above): a search
        // matches within one text, so it finds them without the whole session being indexed again.
        std::vector<SessionSearchIndex::Slot> appended;
        bool partial = false; // read from a file holding messages that did not decode (left out)
    };
    // The sessions written last are kept whole (at most this many, none larger than kKeptWrittenBytes).
    static constexpr size_t kKeptWritten = 4;
    // How often a write found another program's version in its place and merged over it before it gives
    // up merging and keeps that version aside instead.
    static constexpr int kMergeAttempts = 3;
    static constexpr size_t kKeptWrittenBytes = size_t(16) << 20;
    // Keeps `session` as what the file of `entry` now holds, forgetting the oldest kept one past the limit.
    void keepWrittenLocked(Entry& entry, std::shared_ptr<PylonSession> session) const;
    // Whether `session` is small enough to be kept (kKeptWrittenBytes).
    static bool fitsKept(const PylonSession& session);
    // Past this many added slots a change indexes the session whole again, into one.
    static constexpr size_t kMaxAppendedSlots = 32;
    // An entry with the grams of its folded title and messages, which installing it indexes.
    struct Indexed {
        Entry entry;
        std::vector<SessionSearchIndex::Gram> grams;
    };
    struct NewestFirst {
        bool operator()(const Entry* a, const Entry* b) const;
    };
    struct Loaded {
        std::string fileName;
        FileStamp stamp;
        PylonSession session;
        bool partial = false; // messages of the file were left out
    };

    // The digest's entry; its grams (repeats included) are appended to `grams`.
    static Entry indexEntry(SessionDigest digest, std::vector<SessionSearchIndex::Gram>& grams);
    static Indexed indexEntry(SessionDigest digest);
    // The entry of the digest whose title folds to `foldedTitle`, without grams.
    static Entry entryOf(SessionDigest digest, std::string foldedTitle);
    // Stats, reads and decodes one file of the folder; nullopt when it is absent or does not decode.
    std::optional<Loaded> loadFile(const std::string& fileName) const;
    // The same, read into an index entry without building its messages; `buffer` holds the file's bytes, and
    // the entry's grams are appended to `grams` (without `messageGrams`, only its title's). `notice`, when
    // given, receives the load notice of a file that cannot be read, does not decode or had messages left
    // out (else it is left empty).
    std::optional<Entry> readEntry(const std::string& fileName, std::string& buffer,
                                   std::vector<SessionSearchIndex::Gram>& grams,
                                   std::string* notice = nullptr, bool messageGrams = true) const;
    // Hands the load notices (each beside its file's place in the listing) to the sink, outside the lock.
    void tellLoadNotices(const std::vector<std::pair<size_t, std::string>>& notices) const;
    // Reads every file of the folder and indexes them; stops early once `stop` is requested. With
    // `listFirst` the sessions are listed from their summaries (or the cache) and their grams read after.
    void indexAll(std::stop_token stop, bool listFirst) const;
    // A session listed from the summary cache, whose grams the load reads after the list is ready.
    struct Pending {
        std::shared_ptr<const PylonSession> summary; // as listed, which names its id
        const std::string* fileName = nullptr;       // in the load's listing, which outlives the pending pass
        FileStamp stamp;
    };
    static Entry entryFromRecord(SessionSummaryCache::Record record);
    // Reads the pending sessions' files and gives each a slot; then the index is complete.
    void indexPending(std::stop_token stop, const std::vector<Pending>& pending) const;
    // Writes the summary cache from the index (crash-safe; a failure only costs the next start time).
    void writeSummaryCache() const;
    // The lock, once the load has finished (or kLoadWait has passed); loads here when nothing has yet.
    std::unique_lock<std::mutex> lockLoaded() const;
    // Installs `entry`, its slot in index_ holding `grams`.
    void installLocked(Entry entry, std::span<const SessionSearchIndex::Gram> grams) const;
    // Installs `entry` in place of any of its id (whose slot is dropped), still without a slot.
    Entry& placeLocked(Entry entry) const;
    void installLocked(Indexed indexed) const { installLocked(std::move(indexed.entry), indexed.grams); }
    // Gives `entry` (at its final address) a slot holding `grams`, dropping any slot it had.
    void indexGramsLocked(Entry& entry, std::span<const SessionSearchIndex::Gram> grams) const;
    void dropSlotLocked(Entry& entry) const;
    // Compacts index_ when it asks for it, renumbering the entries' slots.
    void compactIfWantedLocked() const;
    void eraseLocked(std::map<std::string, Entry>::iterator it) const;
    void countLocked(const std::string& agentID, int64_t change) const;
    // Applies the changes other processes made to the folder since the last call.
    void catchUpLocked() const;
    void recheckFileLocked(const std::string& fileName) const;
    // The folder and the folded title of `entry`, made in `scratch` when the entry has none yet.
    static const std::string& folderOf(const Entry& entry, std::string& scratch);
    static std::string_view titleOf(const Entry& entry, std::string& scratch);
    // idByFile_, first filled from the entries when the load left it for later.
    std::map<std::string, std::string>& filesLocked() const;
    // Indexes what file `fileName` now holds (`loaded`, or nothing when it is gone or damaged).
    void applyFileLocked(const std::string& fileName, std::optional<Indexed> loaded) const;
    static Indexed entryFromFile(Loaded loaded);
    void rescanLocked() const;
    // order_ as an array, for walks that read every entry.
    const std::vector<const Entry*>& orderedLocked() const;
    // The entry of `id` after its file was checked, or nullptr.
    Entry* findLocked(const std::string& id) const;
    // The whole session of `id`, read from its file (or held), or nullopt. A file read whole is kept as
    // `written`. With `taking` (a change that writes it back) the kept session is moved out when no caller
    // holds it, else copied.
    std::optional<PylonSession> openLocked(const std::string& id, bool taking = false) const;
    // Indexes `session` and brings its file in line; returns the session as committed.
    std::shared_ptr<const PylonSession> commitLocked(PylonSession session, Save save = Save::now);
    // The same keeping the grams its entry holds, with `added` (the grams of the texts the change brought,
    // one slot; none when empty) beside them; the grams of a text it replaced only cost a search one more
    // read. Indexes the session whole when its entry has no grams yet or has gathered too many slots.
    std::shared_ptr<const PylonSession> commitAddingLocked(PylonSession session,
                                                           std::vector<SessionSearchIndex::Gram> added,
                                                           Save save = Save::now);
    // Whether a change of the entry of `id` can keep its grams and add the new ones beside them.
    bool canAddGramsLocked(const std::string& id) const;
    // The grams of the folded `texts`, each once.
    static std::vector<SessionSearchIndex::Gram> foldedGrams(std::initializer_list<std::string_view> texts);
    // The same with the session's index entry made beforehand.
    std::shared_ptr<const PylonSession> commitLocked(PylonSession session, Indexed indexed,
                                                     Save save = Save::now);

    Outcome<Done> checkVersions(const PylonSession& s, std::optional<int64_t> expectedRevision,
                                std::optional<int64_t> expectedGeneration) const;
    // Brings the file of `id` in line with the index (written, or removed when not indexed), first retrying
    // the files that earlier failures left behind. A failure is remembered and queued for the sink.
    // `whole`, when given, is what the session now holds (kept as written once it is); else the held copy
    // is written. With Save::atFlush the session is held and its file left behind for flush().
    void saveLocked(const std::string& id, std::shared_ptr<PylonSession> whole = nullptr,
                    Save save = Save::now);
    Status syncFileLocked(const std::string& id, std::shared_ptr<PylonSession> whole = nullptr);
    // Declared before the lock in each change, so it hands queued failures to the sink after unlocking.
    struct FailureReport {
        SessionStore& store;
        ~FailureReport();
    };
    std::optional<Path> fileFor(const std::string& id) const;

    std::shared_ptr<FileSystem> fs_;
    Path sessionsDirectory_;
    mutable std::mutex mutex_;
    // The index; mutable so that reading operations can apply changes made by others first. All guarded by
    // mutex_.
    mutable std::map<std::string, Entry> entries_;
    mutable std::set<const Entry*, NewestFirst> order_;   // every entry, newest first
    mutable std::vector<const Entry*> ordered_;           // order_ as an array; emptied by every change
    mutable std::map<std::string, std::string> idByFile_; // file name -> id; see filesMapped_
    // False while a first load listed first has not yet named its files in idByFile_ (filesLocked() does):
    // the first list need not wait for a map it does not read.
    mutable bool filesMapped_ = true;
    mutable std::map<std::string, int64_t> countByAgent_; // entries per agent id
    mutable SessionSearchIndex index_;
    mutable std::vector<Entry*> bySlot_;           // index_'s slots -> their entries (dead: nullptr)
    mutable std::vector<std::string> keptWritten_; // ids of the entries holding `written`, oldest first
    mutable std::unique_ptr<DirectoryWatch> watch_;
    std::map<std::string, Status> behind_; // files whose latest write failed; guarded by mutex_
    std::vector<Status> unreported_;       // failures not yet given to the sink; guarded by mutex_
    WriteErrorSink onWriteError_;          // guarded by mutex_
    LoadNoticeSink onLoadNotice_;          // guarded by mutex_
    // Files read with messages left out whose bytes are not yet kept aside; guarded by mutex_.
    mutable std::set<std::string> partialFiles_;
    enum class LoadState { pending, loading, done };
    mutable LoadState loadState_ = LoadState::pending; // guarded by mutex_
    mutable std::condition_variable loadedSignal_;
    // Whether every entry has its grams in index_ (false only while a load's pending sessions are read).
    mutable bool indexed_ = true; // guarded by mutex_
    mutable std::condition_variable indexedSignal_;
    mutable std::jthread loader_; // last: joined before anything it reads goes
};

} // namespace zerva
