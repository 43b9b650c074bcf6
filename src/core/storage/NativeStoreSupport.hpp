#pragma once
// What the native stores share: flexible time stamps, file heads and tails, file attributes, read-only
// SQLite access and the message records they build. Nothing here writes to any file; every function is
// safe from any thread and keeps no state, apart from the set of paths already logged as skipped.
// Failures give none, "" or an empty result, never an exception.
#include "core/models/AgentKind.hpp"
#include "core/models/PylonSession.hpp"
#include "platform/Json.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace zerva::NativeSessionReader {

// A file head is read with one read of this many bytes.
inline constexpr size_t kPrefixBytes = 65'536;

// RFC 3339 date-times with or without fractional seconds, "T" or a space between date and time, "Z" or a
// "+HH:MM" offset. Numbers, bare dates and times without a zone give none.
std::optional<Timestamp> parseFlexibleDate(const std::optional<std::string>& text);

// Text of a block read from a file's start: a block of exactly kPrefixBytes loses its last, possibly cut
// line (from the last line feed on; a block without one is kept whole); invalid UTF-8 becomes U+FFFD.
std::string decodePrefixLines(std::string_view bytes);

// The lines of decodePrefixLines(bytes) (split at line feeds, empty lines dropped), decoded one at a time
// so that a reader that stops early decodes no more; `visit` returns false to stop.
void visitPrefixLines(std::string_view bytes, const std::function<bool(std::string_view)>& visit);

// Text::isValidUtf8 with a fast path over ASCII.
bool isValidUtf8(std::string_view text);

// The line as text: unchanged when it is valid UTF-8, else with each invalid sequence replaced by U+FFFD.
// Lines are decoded one at a time, so one bad byte costs at most its own line's characters.
std::string_view decodedLine(std::string_view line, std::string& scratch);
// The JSON object one transcript line holds; a line that is not UTF-8 is read with its bad bytes replaced
// (decodedLine), so only its own bad characters are lost. None for a line that is no JSON object. The
// parser checks UTF-8 itself, so a sound line is never scanned twice.
std::optional<Json> parseRecordLine(std::string_view line);

// An agent's file open for reading. Only a regular file is opened, and without blocking, so a FIFO,
// device or socket under an agent's file name never hangs the reader; such a file is skipped with one log
// line on stderr. The size is the one at open: bytes appended later are left for the next read.
class ReadOnlyFile {
public:
    // None when the path cannot be opened or is not a regular file (links are followed).
    static std::optional<ReadOnlyFile> open(const std::filesystem::path& path);
    ReadOnlyFile(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile& operator=(ReadOnlyFile&&) = delete;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile();
    uint64_t size() const { return size_; }
    int64_t modifiedNanos() const { return modifiedNanos_; }
    uint64_t inode() const { return inode_; }
    // Up to `max` bytes at `offset`, fewer at the end of the file; none on a read error.
    std::optional<std::string> read(uint64_t offset, size_t max) const;

private:
    ReadOnlyFile(int fd, uint64_t size, int64_t modifiedNanos, uint64_t inode)
        : fd_(fd), size_(size), modifiedNanos_(modifiedNanos), inode_(inode) {}
    int fd_;
    uint64_t size_;
    int64_t modifiedNanos_;
    uint64_t inode_;
};

// Longest line a transcript reader takes; a longer one is skipped whole (its bytes are never held).
inline constexpr size_t kMaxLineBytes = 16u << 20;

// Visits the lines of the file's bytes [from, to), `from` being a line start: split at line feeds, empty
// lines dropped, as raw bytes (parseRecordLine decodes them). The file is read in blocks, so at most one
// block and one line are held at a time. The last piece without a line feed is visited only with
// `unterminatedToo` and when it ends at the file's size (a line the writer has not finished may still parse
// whole; a cut one fails to parse and is passed over). `visit(line, offset)` returns false to stop. Returns
// the offset just after the last line feed read, where the next incremental read starts.
uint64_t visitFileLines(const ReadOnlyFile& file, uint64_t from, uint64_t to,
                        const std::function<bool(std::string_view, uint64_t)>& visit,
                        bool unterminatedToo = true);
// The first line start at or after `offset` (the file's size when none follows).
uint64_t lineStartAtOrAfter(const ReadOnlyFile& file, uint64_t offset);

// Up to `maxBytes` from the start of the file; none when it cannot be opened or read.
std::optional<std::string> readFileHead(const std::filesystem::path& path, size_t maxBytes = kPrefixBytes);
// The last `maxBytes` of the file decoded as UTF-8 (invalid sequences become U+FFFD); "" when unreadable.
std::string readTailString(const std::filesystem::path& path, size_t maxBytes);
// A settings or project file of an agent, whole; none when unreadable or larger than kMaxSmallFileBytes
// (Claude Code's settings file keeps per-project history and grows to tens of MiB).
inline constexpr uint64_t kMaxSmallFileBytes = 64u << 20;
std::optional<std::string> readSmallFile(const std::filesystem::path& path);
// Gives heap pages freed by a large load back to the system.
void releaseFreedMemory();

// Lines split at line feeds, empty lines dropped.
std::vector<std::string_view> splitLines(std::string_view text);
// Lines split at every Unicode line break (LF, VT, FF, CR, CR LF, U+0085, U+2028, U+2029), empty dropped.
std::vector<std::string_view> splitAllLineBreaks(std::string_view text);

struct FileAttributes {
    std::optional<uint64_t> size;
    std::optional<Timestamp> modified; // nanoseconds are cut to the Timestamp's microseconds
    int64_t modifiedNanos = 0;         // exact modification time, for equality checks
    std::optional<uint64_t> inode;
};
// stat(2) of the path (links followed); none when it cannot be examined. The one reader of files'
// attributes and modification times in the native stores.
std::optional<FileAttributes> fileAttributes(const std::filesystem::path& path);
// The modification time of the path, none when it cannot be examined.
std::optional<Timestamp> modificationTime(const std::filesystem::path& path);
// "<size>:<mtime in whole milliseconds>", 0 for what is unknown.
std::string fingerprintEntry(const FileAttributes& attributes);

// The first regular file named exactly `name` (or, with `suffixMatch`, ending with it) in the tree under
// `root`, hidden entries skipped; none when the walk cannot start or finds nothing.
std::optional<std::filesystem::path> findInTree(const std::filesystem::path& root, std::string_view name,
                                                bool suffixMatch);

// Opens `path` read-only (never creating it) and runs `body` with the connection, then closes it. Normal
// mode: SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX with a 1000 ms busy time-out; when that open fails, or
// with `immutable`, the URI "file:<percent-encoded path>?immutable=1", which reads without locks and
// without the write-ahead log. A database in write-ahead-log mode whose "-wal" or "-shm" file is missing is
// read in immutable mode at once, since a read-only connection would create them. `body` runs at most
// once, and not at all when neither open succeeds.
void withReadOnlyDB(const std::string& path, bool immutable, const std::function<void(sqlite3*)>& body);

// Whether the path names a regular file (links followed); anything else is logged once and skipped.
bool isRegularFile(const std::filesystem::path& path);

// Runs `query` in normal mode and, when it returns an empty result, once more in immutable mode. Nothing
// runs when the file is missing or not a regular file (SQLite would block opening a FIFO).
template <typename T> T twoPassQuery(const std::string& path, const std::function<T(sqlite3*)>& query) {
    if (!isRegularFile(path)) return T{};
    T result{};
    withReadOnlyDB(path, false, [&](sqlite3* db) { result = query(db); });
    if (!result.empty()) return result;
    withReadOnlyDB(path, true, [&](sqlite3* db) { result = query(db); });
    return result;
}

// The values most recently used under their keys (file paths), at most `limit`; the least recently used
// goes first. Guarded by its own mutex; copies go in and out, so no caller holds the lock while it works.
template <typename T> class RecentCache {
public:
    explicit RecentCache(size_t limit) : limit_(limit) {}
    std::optional<T> get(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it =
            std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
        if (it == entries_.end()) return std::nullopt;
        entries_.splice(entries_.begin(), entries_, it);
        return it->second;
    }
    // The value without making it the most recent.
    std::optional<T> peek(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it =
            std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }
    bool contains(const std::string& key) {
        std::lock_guard lock(mutex_);
        return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
    }
    void erase(const std::string& key) {
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [&](const auto& e) { return e.first == key; });
    }
    void put(const std::string& key, T value) {
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [&](const auto& e) { return e.first == key; });
        entries_.emplace_front(key, std::move(value));
        if (entries_.size() > limit_) entries_.pop_back();
    }

private:
    const size_t limit_;
    std::mutex mutex_;
    std::list<std::pair<std::string, T>> entries_; // most recent first
};

// A prepared statement finalised on destruction; bound text is copied by SQLite.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return stmt_ != nullptr; }
    void bind(int index, const std::string& text);
    // True while a row is available.
    bool step();
    std::optional<std::string> text(int column) const; // none for NULL; invalid UTF-8 becomes U+FFFD
    double number(int column) const;                   // 0 for NULL
    int64_t integer(int column) const;                 // 0 for NULL

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Seconds since 1970 (milliseconds above 1e11); zero, negative and non-finite values mean now.
Timestamp databaseTime(double value, Timestamp now);

// A message with a fresh lower-case UUID.
PylonMessage nativeMessage(PylonMessage::Role role, std::string content, Timestamp createdAt,
                           std::optional<std::string> reasoning = std::nullopt);
// A tool message named after the tool, status "done".
PylonMessage nativeToolMessage(const std::string& name, Timestamp createdAt);
// "@image:<path>" or "@file:path" for a path that normalises to an absolute one; none otherwise.
std::optional<std::string> attachmentLine(std::string_view path, bool image);

// The session record of a listing: id and externalSessionID the store's id, agent id as provider,
// revision and generation 1, no messages.
PylonSession nativeSummary(const std::string& id, const std::string& agentID, std::string title,
                           std::string cwd, std::string model, Timestamp createdAt, Timestamp updatedAt);

// Whether the path's file extension, lower-cased, is one of the picture formats the agents attach.
bool hasPictureExtension(std::string_view path);

// The LIKE pattern of everything below `folder` for ESCAPE '\': "\", "%" and "_" escaped with "\", then "/%".
std::string belowFolderPattern(const std::string& folder);

// Whether the normalised `cwd` is `filter` or lies below it; an empty filter keeps everything.
bool isInFolder(std::string_view cwd, std::string_view filter);

// The id without the one prefix the kind's ids may carry: "claude-" (Claude Code), "codex-" (Codex) or
// "antigravity-" (Antigravity); other kinds' ids are returned as they are.
std::string withoutAgentPrefix(std::string_view id, AgentKind kind);

// The current user's home folder, normalised. The one way the native stores find it.
std::string homeFolder();
// The given home folder normalised, or the current user's when none is given.
std::string homeFolder(const std::optional<std::string>& homeDirectory);

} // namespace zerva::NativeSessionReader
