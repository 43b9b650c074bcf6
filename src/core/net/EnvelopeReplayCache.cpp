/*
 * Decides whether an envelope's ephemeral key has been seen before, and records a new one on disk
 * before accepting it. insertIfNew hashes the key, takes the mutex and loads the stored segments
 * on first use; it then searches them, adds the digest to the newest and rewrites that one file.
 * The helpers ending in Locked share segments_ and expect mutex_ to be held. A full segment is
 * followed by a new one, and the oldest are dropped once the limit is passed.
 */
#include "core/net/EnvelopeReplayCache.hpp"

#include "platform/Crypto.hpp"

#include <algorithm>
#include <cstring>

namespace zerva {

namespace {

constexpr std::string_view kPrefix = "segment-";
constexpr size_t kDigits = 16;

// Accepts only the exact form segmentName gives for up to 16 digits, so other files in the folder
// are passed over by the load. The fixed length also rules out overflow: 16 digits stay below
// 10^16, well within 64 bits.
std::optional<uint64_t> segmentNumber(std::string_view name) {
    if (name.size() != kPrefix.size() + kDigits || name.substr(0, kPrefix.size()) != kPrefix)
        return std::nullopt;
    uint64_t number = 0;
    for (char c : name.substr(kPrefix.size())) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    return number;
}

} // namespace

EnvelopeReplayCache::EnvelopeReplayCache(std::shared_ptr<FileSystem> fileSystem, Path folder)
    : EnvelopeReplayCache(std::move(fileSystem), std::move(folder), Limits{}) {}

// Both limits are raised to at least 1. With zero segments the trimming loop in insertIfNew would
// delete the segment it has just written.
EnvelopeReplayCache::EnvelopeReplayCache(std::shared_ptr<FileSystem> fileSystem, Path folder, Limits limits)
    : fs_(std::move(fileSystem)), folder_(std::move(folder)),
      limits_{std::max<size_t>(1, limits.segmentEntries), std::max<size_t>(1, limits.segments)} {}

// Number 12 becomes "segment-0000000000000012". The min keeps the padding length from wrapping
// round when a number has more than 16 digits.
std::string EnvelopeReplayCache::segmentName(uint64_t number) {
    std::string digits = std::to_string(number);
    return std::string(kPrefix) + std::string(kDigits - std::min(kDigits, digits.size()), '0') + digits;
}

// Succeeds once per object and is a plain check afterwards. A failure leaves loaded_ false, so the
// next insertIfNew tries again from the start. A folder that does not exist counts as an empty
// window.
bool EnvelopeReplayCache::loadLocked(std::string* problem) {
    if (loaded_) return true;
    auto fail = [&](const Status& status) {
        if (problem) *problem = status.message();
        return false;
    };
    if (!fs_->exists(folder_)) {
        loaded_ = true;
        return true;
    }
    removeInterruptedWrites(*fs_, folder_);
    Result<std::vector<std::string>> names = fs_->listDirectory(folder_);
    if (!names) return fail(names.status());
    std::vector<uint64_t> numbers;
    for (const std::string& name : *names)
        if (std::optional<uint64_t> number = segmentNumber(name)) numbers.push_back(*number);
    std::sort(numbers.begin(), numbers.end());
    // Built aside and moved into segments_ only after every file has been read, so a failed read
    // leaves no half-filled window behind.
    std::deque<Segment> segments;
    for (uint64_t number : numbers) {
        Result<std::string> bytes = fs_->readFile(folder_ / segmentName(number));
        if (!bytes) return fail(bytes.status());
        Segment segment{number, {}};
        // Written whole by the atomic helper; a tail that is no whole digest is not one.
        segment.digests.resize(bytes->size() / sizeof(Digest));
        if (!segment.digests.empty())
            std::memcpy(segment.digests.data(), bytes->data(), segment.digests.size() * sizeof(Digest));
        segments.push_back(std::move(segment));
    }
    // Also applies a limit that is smaller than when the files were written.
    while (segments.size() > limits_.segments) {
        (void)fs_->removeFile(folder_ / segmentName(segments.front().number));
        segments.pop_front();
    }
    // All but the newest are looked up by binary search.
    for (size_t i = 0; i + 1 < segments.size(); ++i)
        std::sort(segments[i].digests.begin(), segments[i].digests.end());
    segments_ = std::move(segments);
    loaded_ = true;
    return true;
}

bool EnvelopeReplayCache::containsLocked(const Digest& digest) const {
    for (size_t i = 0; i < segments_.size(); ++i) {
        const std::vector<Digest>& digests = segments_[i].digests;
        if (i + 1 < segments_.size()) {
            if (std::binary_search(digests.begin(), digests.end(), digest)) return true;
        } else if (std::find(digests.begin(), digests.end(), digest) != digests.end()) {
            return true;
        }
    }
    return false;
}

// Needs at least one segment, since it takes back(). With the default limits the file is at most
// 2048 × 16 = 32,768 bytes.
Status EnvelopeReplayCache::writeNewestLocked() {
    const Segment& newest = segments_.back();
    std::string bytes(newest.digests.size() * sizeof(Digest), '\0');
    if (!bytes.empty()) std::memcpy(bytes.data(), newest.digests.data(), bytes.size());
    return fs_->writeFileAtomic(folder_ / segmentName(newest.number), bytes, 0600);
}

EnvelopeReplayCache::Outcome EnvelopeReplayCache::insertIfNew(const std::string& ephemeralPub,
                                                              std::string* problem) {
    const std::string hash = Crypto::sha256(ephemeralPub);
    Digest digest{};
    std::memcpy(digest.data(), hash.data(), digest.size());
    std::lock_guard lock(mutex_);
    if (!loadLocked(problem)) return Outcome::unrecorded;
    if (containsLocked(digest)) return Outcome::replayed;
    // Looked at for every new key and not only at load, so a folder removed while the program runs
    // is made again.
    if (!fs_->exists(folder_)) {
        Status made = fs_->createDirectories(folder_);
        if (made) made = fs_->setMode(folder_, 0700);
        if (!made) {
            if (problem) *problem = made.message();
            return Outcome::unrecorded;
        }
    }
    const bool startSegment = segments_.empty() || segments_.back().digests.size() >= limits_.segmentEntries;
    if (startSegment) {
        // This segment is about to stop being the newest, and containsLocked would miss digests in
        // it if it were not sorted. Should the write below fail, it becomes the last one again,
        // and the linear scan does not mind the order.
        if (!segments_.empty())
            std::sort(segments_.back().digests.begin(), segments_.back().digests.end());
        segments_.push_back(Segment{segments_.empty() ? 0 : segments_.back().number + 1, {}});
    }
    segments_.back().digests.push_back(digest);
    if (Status written = writeNewestLocked(); !written) {
        // Not on disk, so not remembered: the envelope is refused and may come again.
        segments_.back().digests.pop_back();
        if (startSegment) segments_.pop_back();
        if (problem) *problem = written.message();
        return Outcome::unrecorded;
    }
    // Comes after the successful write, so a failed addition costs no old keys.
    while (segments_.size() > limits_.segments) {
        // Forgotten in memory at once; a file left behind by a failed removal is dropped at the next load.
        (void)fs_->removeFile(folder_ / segmentName(segments_.front().number));
        segments_.pop_front();
    }
    return Outcome::fresh;
}

} // namespace zerva
