#pragma once
// The room engine's live event streams: the subscriber table by room, the frames sent to each room's
// streams, and one keep-alive thread that runs while any stream is open, sends ": keepalive" when due and
// drops the subscribers whose reader went away or fell too far behind. It ends with the last stream; the
// destructor (or shutdown()) ends every open stream and joins it.
//
// Thread rule: every member may be called from any thread. One mutex guards the table; no stream is fed
// while it is held (apart from a new stream's first frame, queued before anyone can read the stream).
// Lock order: the room engine, then this table; nothing here calls back into the engine.
#include "platform/Json.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zerva {

class SSEChunkStream;

class RoomEventStreams {
public:
    static constexpr std::chrono::milliseconds kDefaultKeepAliveInterval{15'000};
    // How far a stream's reader may fall behind (frames waiting for it) before its stream is ended.
    static constexpr size_t kDefaultBacklogBytes = size_t{16} << 20;

    RoomEventStreams() = default;
    ~RoomEventStreams();
    RoomEventStreams(const RoomEventStreams&) = delete;
    RoomEventStreams& operator=(const RoomEventStreams&) = delete;

    // "data: <json>\n\n".
    static std::string frame(const Json& event);

    // A new stream of the room with `first` queued ahead of everything else. The engine calls it under its
    // own lock, so that no event sent after `first` was taken can miss the stream.
    std::shared_ptr<SSEChunkStream> open(const std::string& roomID, std::optional<std::string> first);
    // Sends the frame to the room's open streams. True when a reader had let more than the backlog limit
    // pile up and its stream was ended with a {"type": "stream.closed", "reason": "slow_reader"} event.
    bool send(const std::string& roomID, const std::string& frame);
    // Ends the room's streams after what they hold.
    void closeRoom(const std::string& roomID);
    // Ends every stream and joins the keep-alive thread; no stream opens afterwards.
    void shutdown();

    // For streams opened afterwards (tests shorten them).
    void setKeepAliveInterval(std::chrono::milliseconds interval);
    void setBacklogLimit(size_t bytes);
    // Subscribers registered for the room (a cancelled one stays until the keep-alive thread drops it).
    size_t subscriberCount(const std::string& roomID) const;
    bool keepAliveThreadRunning() const;

private:
    struct Subscriber;
    using SubscriberList = std::vector<std::shared_ptr<Subscriber>>;

    void wakeKeeper();
    void runKeeper();

    mutable std::mutex mutex_;
    std::condition_variable keeperWake_;
    std::map<std::string, std::map<std::string, std::shared_ptr<Subscriber>>> subscribers_; // by room, id
    std::chrono::milliseconds keepAliveInterval_ = kDefaultKeepAliveInterval;
    size_t backlogBytes_ = kDefaultBacklogBytes;
    bool keeperRunning_ = false;
    bool keeperWanted_ = false; // the table changed or a stream was cancelled
    bool shuttingDown_ = false;
    std::thread keeper_;
};

} // namespace zerva
