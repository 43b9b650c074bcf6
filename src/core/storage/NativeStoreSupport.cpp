/*
 * Gives the native session stores their low-level reading: regular files opened without blocking,
 * line walks over large transcripts, tolerant decoding of text and dates, and read-only SQLite
 * access. File contents are read through ReadOnlyFile, which keeps the size seen at opening as the
 * limit of later reads, so a growing file is read as far as it reached then. Databases go through
 * withReadOnlyDB, which chooses between a normal and an immutable connection and lends it to a
 * callback, where Statement runs the queries. The state shared between calls is the set of paths
 * already reported on stderr, guarded by a mutex.
 */
#include "core/storage/NativeStoreSupport.hpp"

#include "core/storage/NativeSessionReader.hpp"
#include "platform/Paths.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <mutex>
#include <set>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace zerva::NativeSessionReader {
namespace {

namespace fs = std::filesystem;

std::optional<Timestamp> parseEitherForm(std::string_view s) {
    if (auto t = Dates::parseInternetDateTime(s, true)) return t;
    return Dates::parseInternetDateTime(s, false);
}

// Characters a URL path keeps as they are.
bool isURLPathChar(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

// Makes a path fit for an SQLite "file:" URI, where a bare "?" would start the parameters and "#"
// the fragment. "/a b?c" becomes "/a%20b%3Fc": the blank is byte 0x20, whose halves 2 and 0 pick
// the two digits. The bytes are unsigned so that those from 0x80 up index the table correctly.
std::string percentEncodePath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        if (isURLPathChar(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

FileAttributes attributesOf(const struct stat& st) {
    FileAttributes a;
    a.size = static_cast<uint64_t>(st.st_size);
    // Kept in full beside the microsecond time below, which drops the last three digits: 123456789
    // ns becomes 123456 µs there.
    a.modifiedNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    a.modified = Timestamp(std::chrono::microseconds(static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000 +
                                                     st.st_mtim.tv_nsec / 1000));
    a.inode = static_cast<uint64_t>(st.st_ino);
    return a;
}

const char* fileTypeName(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISDIR(mode)) return "a folder";
    return "not a regular file";
}

// One line on stderr for each path that is not a regular file, once per path: the session monitor polls
// the same files every 1.5 s and would otherwise repeat it. At most kReportedPathLimit paths are remembered.
void reportSkippedFile(const fs::path& path, mode_t mode) {
    static constexpr size_t kReportedPathLimit = 256;
    static std::mutex mutex;
    static std::set<std::string> reported;
    {
        std::lock_guard lock(mutex);
        // The size test comes first, so once the limit is reached new paths are neither stored nor
        // reported. The lock ends before the write, so a slow stderr does not hold up other
        // threads here.
        if (reported.size() >= kReportedPathLimit || !reported.insert(path.string()).second) return;
    }
    std::fprintf(stderr, "native sessions: skipped %s (%s)\n", path.c_str(), fileTypeName(mode));
}

// A descriptor of a regular file (links followed), opened without blocking; -1 otherwise. Should a FIFO
// take the file's place between the checks, O_NONBLOCK makes the open return at once instead of waiting
// for a writer, and the second check closes it again.
int openRegularFile(const fs::path& path, struct stat& st) {
    // Checked before the open too: opening a device can have effects of its own.
    if (::stat(path.c_str(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        // Folders are refused without a report, here and in the second check.
        if (!S_ISDIR(st.st_mode)) reportSkippedFile(path, st.st_mode);
        return -1;
    }
    int fd;
    do {
        // O_CLOEXEC keeps the descriptor out of programs started later, and O_NOCTTY keeps a
        // terminal from becoming the controlling one.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    // This refills st from the descriptor, so the size, time and inode the caller gets belong to
    // the file actually opened, even if the path was replaced after the first check.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (!S_ISDIR(st.st_mode)) reportSkippedFile(path, st.st_mode);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads up to `max` bytes at `offset`; none on a read error.
std::optional<std::string> readAt(int fd, off_t offset, size_t max) {
    std::string out(max, '\0');
    size_t got = 0;
    // One pread may return fewer bytes than asked for, so the loop continues behind what it has.
    // An interrupted call is repeated, and a count of zero means the file ends here; the result is
    // then shorter than max. pread leaves the descriptor's own position alone.
    while (got < max) {
        ssize_t n = ::pread(fd, out.data() + got, max - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

// What lies under a log file's name beside a database: anything other than a regular file is unusable,
// since SQLite would block opening a FIFO.
enum class LogFile { missing, regular, unusable };
LogFile logFile(const std::string& path) {
    struct stat st {};
    // Any failure of stat counts as missing, not only an absent file.
    if (::stat(path.c_str(), &st) != 0) return LogFile::missing;
    if (S_ISREG(st.st_mode)) return LogFile::regular;
    reportSkippedFile(path, st.st_mode);
    return LogFile::unusable;
}

// A read-only connection to a database in write-ahead-log mode creates the "-wal" and "-shm" files beside
// it when they are missing (and leaves them behind). Such a database is read in immutable mode instead, so
// nothing appears in the agent's folder; with no log there is nothing the immutable read misses. A log
// that is not a regular file is never opened: immutable mode does not touch it.
bool needsImmutableRead(const std::string& path) {
    auto file = ReadOnlyFile::open(path);
    if (!file) return false;
    auto header = file->read(0, 20);
    constexpr unsigned char kWALVersion = 2; // header bytes 18 and 19: file format read/write versions
    const bool wal =
        header && header->size() >= 20 && static_cast<unsigned char>((*header)[18]) == kWALVersion;
    const LogFile log = logFile(path + "-wal"), shm = logFile(path + "-shm");
    // An unusable log forces the immutable read whatever the header says, since a normal
    // connection might try to open it.
    if (log == LogFile::unusable || shm == LogFile::unusable) return true;
    return wal && (log == LogFile::missing || shm == LogFile::missing);
}

// A block of exactly kPrefixBytes may end inside a line: everything from its last line feed on is dropped.
std::string_view withoutCutLine(std::string_view bytes) {
    // A shorter block reached the end of its file and is kept whole. In a full block ending in
    // "{a}\n{b" only "{b" and the line feed go; one without any line feed stays as it is.
    if (bytes.size() != kPrefixBytes) return bytes;
    const size_t lastLF = bytes.rfind('\n');
    return lastLF == std::string_view::npos ? bytes : bytes.substr(0, lastLF);
}

} // namespace

std::optional<Timestamp> parseFlexibleDate(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    if (auto t = parseEitherForm(*text)) return t;
    // Second try for dates written with a blank between day and time: "2024-05-01 10:00:00Z" is
    // parsed again as "2024-05-01T10:00:00Z".
    std::string replaced = *text;
    for (char& c : replaced)
        if (c == ' ') c = 'T';
    return parseEitherForm(replaced);
}

std::string decodePrefixLines(std::string_view bytes) {
    // Cutting comes before decoding, so a character split by the end of the block leaves with its
    // partial line instead of being replaced.
    bytes = withoutCutLine(bytes);
    if (isValidUtf8(bytes)) return std::string(bytes);
    return Text::sanitizeUtf8(bytes);
}

void visitPrefixLines(std::string_view bytes, const std::function<bool(std::string_view)>& visit) {
    // A line feed is never part of a multi-byte sequence, so decoding line by line gives the same lines.
    for (std::string_view line : splitLines(withoutCutLine(bytes))) {
        // Valid lines are passed as views into the block, repaired ones as temporaries, so the
        // callback must copy what it wants to keep. Returning false ends the walk.
        if (isValidUtf8(line)) {
            if (!visit(line)) return;
        } else if (!visit(Text::sanitizeUtf8(line))) {
            return;
        }
    }
}

// Skips the leading ASCII quickly and leaves the full check to the rest. With 20 ASCII bytes and a
// two-byte character, the word loop passes 16 bytes, the byte loop four more, and only the last
// two are examined by Text::isValidUtf8.
bool isValidUtf8(std::string_view text) {
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        // A set top bit in any of the eight bytes means non-ASCII. memcpy is used because the text
        // need not be aligned for a 64-bit read.
        if (word & 0x8080808080808080ULL) break;
    }
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80)
        ++i;
    return i == text.size() || Text::isValidUtf8(text.substr(i));
}

// The result points into either the line or scratch, so both must outlive it, and reusing scratch
// invalidates a repaired line.
std::string_view decodedLine(std::string_view line, std::string& scratch) {
    if (isValidUtf8(line)) return line;
    scratch = Text::sanitizeUtf8(line);
    return scratch;
}

std::optional<Json> parseRecordLine(std::string_view line) {
    auto record = loose::parse(line);
    // Repairing costs a copy, so it is tried only after the raw line has failed to parse and is
    // found not to be UTF-8. Valid JSON that is no object, such as a bare number, gives none
    // below.
    if (!record && !isValidUtf8(line)) record = loose::parse(Text::sanitizeUtf8(line));
    if (!record || !record->is_object()) return std::nullopt;
    return record;
}

std::optional<ReadOnlyFile> ReadOnlyFile::open(const fs::path& path) {
    struct stat st {};
    int fd = openRegularFile(path, st);
    if (fd < 0) return std::nullopt;
    const FileAttributes a = attributesOf(st);
    // From here the object owns the descriptor and closes it in its destructor.
    return ReadOnlyFile(fd, *a.size, a.modifiedNanos, *a.inode);
}

// The source is left with -1, so its destructor closes nothing. Otherwise the descriptor would be
// closed twice, the second time perhaps after its number had been given to another file.
ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), modifiedNanos_(other.modifiedNanos_),
      inode_(other.inode_) {}

ReadOnlyFile::~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> ReadOnlyFile::read(uint64_t offset, size_t max) const {
    // Being at or past the end gives an empty string, while none means a read error. With a size
    // of 100, an offset of 90 and a max of 50, ten bytes are requested.
    if (offset >= size_) return std::string();
    return readAt(fd_, static_cast<off_t>(offset),
                  static_cast<size_t>(std::min<uint64_t>(max, size_ - offset)));
}

namespace {
constexpr size_t kBlockBytes = 1u << 20;
} // namespace

// Walks the lines in the range, where `from` must be a line start. It returns the offset behind
// the last complete line, at which a later call can resume. For "ab\ncd\nef" it visits "ab" at 0
// and "cd" at 3 and returns 6; "ef" at 6 is visited only with unterminatedToo and never moves the
// result. The line passed to the callback is valid during that call only.
uint64_t visitFileLines(const ReadOnlyFile& file, uint64_t from, uint64_t to,
                        const std::function<bool(std::string_view, uint64_t)>& visit, bool unterminatedToo) {
    to = std::min(to, file.size());
    std::string line;
    uint64_t lineStart = from, completeEnd = from;
    bool skipping = false; // inside a line longer than kMaxLineBytes
    for (uint64_t offset = from; offset < to;) {
        auto block = file.read(offset, static_cast<size_t>(std::min<uint64_t>(kBlockBytes, to - offset)));
        // A read error, or a file that has become shorter, ends the walk without visiting the
        // piece collected so far.
        if (!block || block->empty()) return completeEnd;
        std::string_view rest(*block);
        while (!rest.empty()) {
            const size_t lf = rest.find('\n');
            const std::string_view piece = rest.substr(0, lf);
            // A line may span blocks, so its pieces are gathered in `line`. Once the sum exceeds
            // kMaxLineBytes the text is dropped and the flag stays set across blocks until the
            // line feed, which bounds the memory used.
            if (!skipping && line.size() + piece.size() <= kMaxLineBytes) {
                line.append(piece);
            } else {
                skipping = true;
                line.clear();
            }
            if (lf == std::string_view::npos) break;
            const uint64_t start = lineStart;
            // The file offset of the block, plus the position of the piece in it, plus the line
            // feed: in "ab\ncd\n" the second piece starts at 3 with its line feed at 2, so the
            // next line starts at 6.
            lineStart = offset + static_cast<uint64_t>(piece.data() - block->data()) + lf + 1;
            completeEnd = lineStart;
            rest.remove_prefix(lf + 1);
            // Empty and overlong lines are not visited but still count as complete. The end was
            // advanced before the call, so when the callback stops the walk, resuming starts with
            // the following line.
            if (!skipping && !line.empty() && !visit(line, start)) return completeEnd;
            skipping = false;
            line.clear();
        }
        offset += block->size();
    }
    // The last piece without its line feed: the writer may be in the middle of it.
    if (unterminatedToo && to == file.size() && !skipping && !line.empty())
        visit(line, lineStart);
    return completeEnd;
}

uint64_t lineStartAtOrAfter(const ReadOnlyFile& file, uint64_t offset) {
    if (offset == 0) return 0;
    // The search starts one byte early so that an offset already at a line start is returned
    // unchanged. In "ab\ncd\n", offset 3 finds the line feed at 2 and gives 3, while offset 4
    // gives 6. Without a further line feed the result is the file size.
    for (uint64_t at = offset - 1; at < file.size();) {
        auto block = file.read(at, 1u << 16);
        if (!block || block->empty()) break;
        const size_t lf = block->find('\n');
        if (lf != std::string::npos) return at + lf + 1;
        at += block->size();
    }
    return file.size();
}

std::optional<std::string> readFileHead(const fs::path& path, size_t maxBytes) {
    auto file = ReadOnlyFile::open(path);
    if (!file) return std::nullopt;
    return file->read(0, maxBytes);
}

std::string readTailString(const fs::path& path, size_t maxBytes) {
    auto file = ReadOnlyFile::open(path);
    if (!file) return "";
    const uint64_t size = file->size();
    // For 10000 bytes and a limit of 4096 the tail starts at 5904, possibly inside a line or a
    // character. The first line may therefore be partial, and the repair below deals with a split
    // character.
    const uint64_t start = size > maxBytes ? size - maxBytes : 0;
    auto bytes = file->read(start, static_cast<size_t>(size - start));
    return bytes ? Text::sanitizeUtf8(*bytes) : "";
}

std::optional<std::string> readSmallFile(const fs::path& path) {
    auto file = ReadOnlyFile::open(path);
    // A file over the limit gives none rather than a shortened text that could pass for the whole.
    if (!file || file->size() > kMaxSmallFileBytes) return std::nullopt;
    return file->read(0, static_cast<size_t>(file->size()));
}

// Freed blocks normally stay with the allocator; malloc_trim returns unused heap pages to the
// system, which matters after a large transcript has been loaded.
void releaseFreedMemory() {
    ::malloc_trim(0);
}

bool isRegularFile(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (S_ISREG(st.st_mode)) return true;
    if (!S_ISDIR(st.st_mode)) reportSkippedFile(path, st.st_mode);
    return false;
}

// Splits at line feeds only and drops empty lines; a carriage return stays with its line, so
// "a\n\nb\r\n" gives "a" and "b\r". The views point into the text, which must outlive them.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Also splits at the other line breaks of Unicode: vertical tab, form feed, carriage return,
// U+0085 (C2 85), U+2028 and U+2029 (E2 80 A8 and A9). "\r\n" makes two cuts, and the empty piece
// between them is dropped.
std::vector<std::string_view> splitAllLineBreaks(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0, i = 0;
    auto cut = [&](size_t end, size_t breakLength) {
        if (end > start) lines.push_back(text.substr(start, end - start));
        i = end + breakLength;
        start = i;
    };
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            cut(i, 1);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            cut(i, 2);
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            cut(i, 3);
        } else {
            ++i;
        }
    }
    // The last line needs no break behind it; after a final break this adds nothing.
    cut(text.size(), 0);
    return lines;
}

// Unlike the openers above this accepts folders, which nativeSessionIndexFingerprint needs for
// transcript folders.
std::optional<FileAttributes> fileAttributes(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return attributesOf(st);
}

std::optional<Timestamp> modificationTime(const fs::path& path) {
    auto attributes = fileAttributes(path);
    return attributes ? attributes->modified : std::nullopt;
}

std::string withoutAgentPrefix(std::string_view id, AgentKind kind) {
    std::string_view prefix;
    switch (kind) {
    case AgentKind::claudeCode:
        prefix = "claude-";
        break;
    case AgentKind::codex:
        prefix = "codex-";
        break;
    case AgentKind::antigravity:
        prefix = "antigravity-";
        break;
    default:
        break;
    }
    // The prefix is removed once at most, and only the kind's own: for codex "codex-a" becomes
    // "a", while "claude-a" stays. The result is not checked for use in a path.
    if (!prefix.empty() && Text::startsWith(id, prefix)) id.remove_prefix(prefix.size());
    return std::string(id);
}

std::string fingerprintEntry(const FileAttributes& a) {
    int64_t millis = 0;
    if (a.modified)
        millis =
            std::chrono::duration_cast<std::chrono::milliseconds>(a.modified->time_since_epoch()).count();
    // For example 1200 bytes modified at 1700000000.123456 s give "1200:1700000000123".
    return std::to_string(a.size.value_or(0)) + ":" + std::to_string(millis);
}

// Returns the first match in directory order, which is unspecified, so with several matches any of
// them may come back. Links to folders are not followed, and a root that cannot be opened gives
// none.
std::optional<fs::path> findInTree(const fs::path& root, std::string_view name, bool suffixMatch) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) return std::nullopt;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string file = it->path().filename().string();
        if (!file.empty() && file[0] == '.') {
            // Skipping the entry alone would still descend into a hidden folder.
            if (it->is_directory(ec)) it.disable_recursion_pending();
            continue;
        }
        const bool match = suffixMatch ? Text::endsWith(file, name) : file == name;
        if (match && !it->is_directory(ec)) return it->path();
    }
    return std::nullopt;
}

// The body does not run when the database cannot be opened, so callers need a usable result set
// beforehand. The connection is valid only inside the body, and every Statement must be gone when
// it returns, because sqlite3_close refuses a connection with open statements.
void withReadOnlyDB(const std::string& path, bool immutable, const std::function<void(sqlite3*)>& body) {
    if (!isRegularFile(path)) return;
    if (!immutable && !needsImmutableRead(path)) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) ==
                SQLITE_OK &&
            db) {
            // Waits up to a second for a lock held by another connection instead of failing at
            // once.
            sqlite3_busy_timeout(db, 1000);
            body(db);
            sqlite3_close(db);
            return;
        }
        // SQLite can hand out a connection even when opening fails, and it must still be closed.
        // The immutable attempt below follows.
        if (db) sqlite3_close(db);
    }
    // Immutable mode takes no locks and ignores the write-ahead log. The parameter is understood
    // only in a URI, hence the encoded path and SQLITE_OPEN_URI.
    const std::string uri = "file:" + percentEncodePath(path) + "?immutable=1";
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                        nullptr) == SQLITE_OK &&
        db) {
        body(db);
        sqlite3_close(db);
        return;
    }
    if (db) sqlite3_close(db);
}

Statement::Statement(sqlite3* db, const std::string& sql) {
    // A query that cannot be prepared, for instance because a table or column is absent, leaves a
    // null statement; step then reports no row. Finalizing null does nothing.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

void Statement::bind(int index, const std::string& text) {
    // Parameters count from 1, whereas result columns count from 0. SQLITE_TRANSIENT makes SQLite
    // copy the text, so the caller may pass a temporary.
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

bool Statement::step() {
    // The end of the rows, an error and a lock timeout all give false.
    return stmt_ && sqlite3_step(stmt_) == SQLITE_ROW;
}

std::optional<std::string> Statement::text(int column) const {
    // The text is fetched before its length because fetching may convert the value and change its
    // byte count. SQL NULL gives none. The bytes are copied below, as SQLite's pointer does not
    // survive the next step.
    const unsigned char* value = sqlite3_column_text(stmt_, column);
    if (!value) return std::nullopt;
    const std::string_view bytes(reinterpret_cast<const char*>(value),
                                 static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
    // Another program's bytes: one that is not UTF-8 costs only its own character.
    std::string scratch;
    return std::string(decodedLine(bytes, scratch));
}

double Statement::number(int column) const {
    // SQL NULL reads as 0, which databaseTime turns into its `now`.
    return sqlite3_column_double(stmt_, column);
}

int64_t Statement::integer(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

Timestamp databaseTime(double value, Timestamp now) {
    if (!std::isfinite(value) || value <= 0) return now;
    // Columns may hold seconds or milliseconds, and the size tells them apart: 1700000000000 is
    // above the limit and becomes 1700000000 s, while 1700000000 is taken as it is. Values that
    // are not finite or not positive were replaced above, as llround has no defined result for
    // NaN.
    const double seconds = value > 100'000'000'000.0 ? value / 1000.0 : value;
    return Timestamp(std::chrono::microseconds(static_cast<int64_t>(std::llround(seconds * 1e6))));
}

PylonMessage nativeMessage(PylonMessage::Role role, std::string content, Timestamp createdAt,
                           std::optional<std::string> reasoning) {
    PylonMessage m;
    // The id is made anew on each load, so it cannot be used to recognise a message across two
    // loads.
    m.id = Uuid::makeLower();
    m.role = role;
    m.content = std::move(content);
    m.reasoning = std::move(reasoning);
    m.createdAt = createdAt;
    return m;
}

PylonMessage nativeToolMessage(const std::string& name, Timestamp createdAt) {
    PylonMessage m = nativeMessage(PylonMessage::Role::tool, name, createdAt);
    m.toolName = name;
    m.toolStatus = "done";
    return m;
}

std::optional<std::string> attachmentLine(std::string_view path, bool image) {
    std::string normalized = normalizePath(path);
    if (!Text::startsWith(normalized, "/")) return std::nullopt;
    return image ? "@image:<" + normalized + ">" : "@file:" + normalized;
}

PylonSession nativeSummary(const std::string& id, const std::string& agentID, std::string title,
                           std::string cwd, std::string model, Timestamp createdAt, Timestamp updatedAt) {
    PylonSession s;
    s.id = id;
    s.agentID = agentID;
    s.title = std::move(title);
    s.cwd = std::move(cwd);
    s.model = std::move(model);
    s.provider = agentID;
    s.externalSessionID = id;
    s.createdAt = createdAt;
    s.updatedAt = updatedAt;
    return s;
}

bool hasPictureExtension(std::string_view path) {
    static constexpr std::string_view kPictures[] = {"png",  "jpg", "jpeg", "heic", "heif", "gif",
                                                     "webp", "bmp", "tif",  "tiff", "avif"};
    std::string extension = fs::path(path).extension().string();
    // A name ending in a dot has the extension "." and a name such as ".png" has none, so both are
    // refused. "photo.PNG" is compared as "png".
    if (extension.size() < 2) return false;
    extension = Text::lowercase(std::string_view(extension).substr(1));
    return std::find(std::begin(kPictures), std::end(kPictures), extension) != std::end(kPictures);
}

std::string belowFolderPattern(const std::string& folder) {
    // Builds an SQL LIKE pattern for paths below the folder, not the folder itself: "/w/a_b" gives
    // "/w/a\_b/%". Backslashes are doubled first, or those added for "%" and "_" would be doubled
    // too. SQLite has no default escape character, so the query must name the backslash in an
    // ESCAPE clause.
    std::string pattern = Text::replaceAll(folder, "\\", "\\\\");
    pattern = Text::replaceAll(pattern, "%", "\\%");
    pattern = Text::replaceAll(pattern, "_", "\\_");
    return pattern + "/%";
}

bool isInFolder(std::string_view cwd, std::string_view filter) {
    if (filter.empty()) return true;
    const std::string path = normalizePath(cwd);
    if (path == filter) return true;
    // The filter must already be normalised. The slash test keeps siblings apart: "/w/app"
    // contains "/w/app/src" but not "/w/app2".
    return path.size() > filter.size() && Text::startsWith(path, filter) && path[filter.size()] == '/';
}

std::string homeFolder() {
    return normalizePath(Paths::homeDirectory().string());
}

std::string homeFolder(const std::optional<std::string>& homeDirectory) {
    // A given but blank text yields "", not the real home folder.
    return homeDirectory ? normalizePath(*homeDirectory) : homeFolder();
}

} // namespace zerva::NativeSessionReader
