/*
 * Turns session summaries and their file stamps into one block of bytes and back. The block holds
 * a magic, a version, a record count, the records and last a checksum over all that precedes it.
 * locate checks this frame and walks the records without building sessions, noting where each
 * starts; decodeAt builds one record from such an offset, and decode does so for the whole list.
 * Fields carry no tags, so encode, locate and decodeAt must go through them in the same order.
 */
#include "core/storage/SessionSummaryCache.hpp"

#include <cstring>

namespace zerva {

namespace {

// "ZSUM", then the format's version: a change of the record's fields takes a new one.
constexpr char kCacheMagic[4] = {'Z', 'S', 'U', 'M'};
constexpr uint32_t kCacheVersion = 3;

// A checksum against damage (a cut or a changed byte), not against forgery: the folder is its owner's.
uint64_t cacheChecksum(std::string_view bytes) {
    // The length is part of the start value, so inputs of different lengths begin from different
    // states.
    uint64_t h = 0x243f6a8885a308d3ull ^ bytes.size();
    size_t i = 0;
    // Whole words first: 20 bytes take two rounds here and leave four for the byte loop.
    for (; i + 8 <= bytes.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        h = (h ^ word) * 0x9e3779b97f4a7c15ull;
        h ^= h >> 29;
    }
    for (; i < bytes.size(); ++i) {
        h = (h ^ static_cast<unsigned char>(bytes[i])) * 0x100000001b3ull;
        h ^= h >> 29;
    }
    return h;
}

// Appends to a string the caller owns, which must outlive the writer.
class CacheWriter {
public:
    explicit CacheWriter(std::string& out) : out_(out) {}
    void u64(uint64_t value) {
        char bytes[8];
        // Least significant byte first on any machine: 3 becomes a byte 3 and seven zeros.
        for (int i = 0; i < 8; ++i)
            bytes[i] = static_cast<char>(value >> (8 * i));
        out_.append(bytes, 8);
    }
    void i64(int64_t value) { u64(static_cast<uint64_t>(value)); }
    void text(std::string_view value) {
        u64(value.size());
        out_.append(value);
    }
    void optionalText(const std::optional<std::string>& value) {
        // The flag keeps an absent text (one byte) apart from a present empty one (the flag and a
        // length of 0, nine bytes).
        out_.push_back(value ? '\1' : '\0');
        if (value) text(*value);
    }

private:
    std::string& out_;
};

// Reads what CacheWriter wrote. Views it returns point into the input, which must outlive them.
// Once take has failed it keeps failing and numbers read as 0, so a caller can check ok() after a
// run of reads.
class CacheReader {
public:
    explicit CacheReader(std::string_view in, size_t at = 0) : in_(in), at_(at) {}
    bool ok() const { return ok_; }
    bool atEnd() const { return at_ == in_.size(); }
    size_t position() const { return at_; }
    uint64_t u64() {
        if (!take(8)) return 0;
        uint64_t value = 0;
        // take has already moved past the eight bytes, hence the step back. Without the unsigned
        // cast a byte such as 0x80 could be sign-extended over the higher bits.
        for (int i = 0; i < 8; ++i)
            value |= static_cast<uint64_t>(static_cast<unsigned char>(in_[at_ - 8 + i])) << (8 * i);
        return value;
    }
    int64_t i64() { return static_cast<int64_t>(u64()); }
    std::string_view textView() {
        const uint64_t size = u64();
        if (!ok_ || size > in_.size() - at_ || !take(size)) return {};
        return in_.substr(at_ - size, size);
    }
    std::string text() { return std::string(textView()); }
    std::optional<std::string_view> optionalTextView() {
        if (!take(1)) return std::nullopt;
        const char flag = in_[at_ - 1];
        if (flag == '\0') return std::nullopt;
        // With a bad flag the result is a present, empty text, so only ok() tells it from a real
        // one.
        if (flag != '\1') ok_ = false;
        return textView();
    }
    std::optional<std::string> optionalText() {
        if (auto view = optionalTextView()) return std::string(*view);
        return std::nullopt;
    }

private:
    bool take(uint64_t n) {
        // Compared with what is left, because adding a huge n to at_ could wrap around.
        if (!ok_ || n > in_.size() - at_) return ok_ = false;
        at_ += n;
        return true;
    }
    std::string_view in_;
    size_t at_ = 0;
    bool ok_ = true;
};

} // namespace

std::string SessionSummaryCache::encode(const std::vector<Record>& records) {
    std::string out(kCacheMagic, sizeof kCacheMagic);
    CacheWriter w(out);
    w.u64(kCacheVersion);
    w.u64(records.size());
    for (const Record& r : records) {
        const PylonSession& s = *r.summary;
        w.text(r.fileName);
        w.i64(r.stamp.size);
        w.i64(r.stamp.modifiedNanoseconds);
        w.u64(r.stamp.inode);
        w.u64(r.stamp.device);
        w.i64(r.stamp.changedNanoseconds);
        w.text(s.id);
        w.text(s.agentID);
        w.text(s.title);
        w.text(s.cwd);
        w.text(s.model);
        w.text(s.provider);
        w.optionalText(s.externalSessionID);
        // decodeAt takes these counts as microseconds, so the unit must stay the same on both
        // sides.
        w.i64(s.createdAt.time_since_epoch().count());
        w.i64(s.updatedAt.time_since_epoch().count());
        w.i64(s.revision);
        w.i64(s.generation);
        w.i64(s.messageCount());
        w.u64(s.summaryFirstUserMarksRoom ? 1 : 0);
    }
    // The checksum is computed before u64 appends to the same string, so it does not cover itself.
    w.u64(cacheChecksum(out));
    return out;
}

std::optional<std::vector<SessionSummaryCache::Record>> SessionSummaryCache::decode(std::string_view bytes) {
    std::optional<std::vector<Located>> located = locate(bytes);
    if (!located) return std::nullopt;
    std::vector<Record> records;
    records.reserve(located->size());
    for (const Located& record : *located)
        records.push_back(decodeAt(bytes, record.at));
    return records;
}

std::optional<std::vector<SessionSummaryCache::Located>> SessionSummaryCache::locate(std::string_view bytes) {
    // The 24 bytes are version, count and checksum, so an empty list takes 28; the check also
    // keeps the subtraction below from wrapping.
    if (bytes.size() < sizeof kCacheMagic + 24 ||
        std::memcmp(bytes.data(), kCacheMagic, sizeof kCacheMagic) != 0)
        return std::nullopt;
    const std::string_view body = bytes.substr(0, bytes.size() - 8);
    CacheReader sum(bytes.substr(body.size()));
    if (sum.u64() != cacheChecksum(body)) return std::nullopt;
    // The body starts where the input does, so positions in it are valid offsets for decodeAt.
    CacheReader r(body, sizeof kCacheMagic);
    if (r.u64() != kCacheVersion) return std::nullopt;
    const uint64_t count = r.u64();
    // Each record takes well over 64 bytes: a count beyond that is damage, not a reason to reserve.
    if (!r.ok() || count > body.size() / 64) return std::nullopt;
    std::vector<Located> located;
    located.reserve(count);
    for (uint64_t k = 0; k < count && r.ok(); ++k) {
        Located record;
        record.at = r.position();
        record.fileName = r.textView();
        record.stamp.size = r.i64();
        record.stamp.modifiedNanoseconds = r.i64();
        record.stamp.inode = r.u64();
        record.stamp.device = r.u64();
        record.stamp.changedNanoseconds = r.i64();
        for (int field = 0; field < 6; ++field) // id, agentID, title, cwd, model, provider
            (void)r.textView();
        (void)r.optionalTextView();
        for (int field = 0; field < 6; ++field) // the dates, the counters, the message count, the room flag
            (void)r.i64();
        located.push_back(record);
    }
    // Bytes left after the counted records reject the whole cache; no partial list is returned.
    if (!r.ok() || !r.atEnd()) return std::nullopt;
    return located;
}

// Needs an offset that locate gave for these same bytes: the reader's ok() is not consulted here.
SessionSummaryCache::Record SessionSummaryCache::decodeAt(std::string_view bytes, size_t at) {
    CacheReader r(bytes, at);
    Record record;
    record.fileName = r.text();
    record.stamp.size = r.i64();
    record.stamp.modifiedNanoseconds = r.i64();
    record.stamp.inode = r.u64();
    record.stamp.device = r.u64();
    record.stamp.changedNanoseconds = r.i64();
    auto s = std::make_shared<PylonSession>();
    s->id = r.text();
    s->agentID = r.text();
    s->title = r.text();
    s->cwd = r.text();
    s->model = r.text();
    s->provider = r.text();
    s->externalSessionID = r.optionalText();
    s->createdAt = Timestamp(std::chrono::microseconds(r.i64()));
    s->updatedAt = Timestamp(std::chrono::microseconds(r.i64()));
    s->revision = r.i64();
    s->generation = r.i64();
    s->summaryMessageCount = r.i64();
    s->summaryFirstUserMarksRoom = r.u64() != 0;
    record.summary = std::move(s);
    return record;
}

} // namespace zerva
