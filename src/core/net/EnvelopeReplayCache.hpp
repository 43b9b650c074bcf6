#pragma once
// The ephemeral keys of envelopes already opened. An honest phone makes a fresh ephemeral key for every
// envelope, so a repeated one is a replay. The relay stores what it forwards and may deliver it again at any
// time, a restart of the gateway included, so the keys are kept on disk: a SHA-256 digest cut to 16 bytes
// per key, in segment files of kSegmentEntries digests in `folder` (0700, files 0600). Only the newest
// segment is rewritten when a key is added (atomically), so an addition costs at most one small write.
// The newest kSegments segments are kept: beyond kSegments × kSegmentEntries later envelopes the oldest
// keys are forgotten.
// Thread rule: any thread; one mutex, held across the segment write (it is never held for a callback).
#include "platform/FileSystem.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zerva {

class EnvelopeReplayCache {
public:
    static constexpr size_t kSegmentEntries = 2048;
    static constexpr size_t kSegments = 128; // 262,144 envelopes, 4 MiB on disk and in memory
    static constexpr const char* kFolderName = "relay-replay-window";

    enum class Outcome { fresh, replayed, unrecorded };
    struct Limits {
        size_t segmentEntries = kSegmentEntries;
        size_t segments = kSegments;
    };

    EnvelopeReplayCache(std::shared_ptr<FileSystem> fileSystem, Path folder);
    EnvelopeReplayCache(std::shared_ptr<FileSystem> fileSystem, Path folder, Limits limits);

    // fresh: first sight, and recorded on disk before this returns. replayed: seen before (now or in an
    // earlier run). unrecorded: the window could not be read or written (`problem` says why); the caller
    // refuses the envelope, since it could not be refused again later.
    Outcome insertIfNew(const std::string& ephemeralPub, std::string* problem = nullptr);

    // File name of segment `number`: "segment-" and 16 decimal digits.
    static std::string segmentName(uint64_t number);

private:
    using Digest = std::array<uint8_t, 16>;
    struct Segment {
        uint64_t number = 0;
        std::vector<Digest> digests; // sorted, except in the newest segment (order of arrival)
    };

    bool loadLocked(std::string* problem);
    bool containsLocked(const Digest& digest) const;
    Status writeNewestLocked();

    const std::shared_ptr<FileSystem> fs_;
    const Path folder_;
    const Limits limits_;
    std::mutex mutex_;
    bool loaded_ = false;           // guarded by mutex_
    std::deque<Segment> segments_;  // guarded by mutex_, oldest first
};

} // namespace zerva
