/*
 * Fans server-sent event frames out to the open streams of each room and keeps idle streams alive
 * from one background thread. Opening a stream registers its producer in a table and starts the
 * keeper thread if none is running; sending feeds the producers of one room; the keeper sweeps out
 * those that have ended. Subscriber pointers are copied or moved out of the table under the mutex,
 * then used and released after it is unlocked. Two flags under that mutex steer the keeper: one
 * asks it to look at the table again, the other records that it is still at work.
 */
#include "core/spaces/RoomEventStreams.hpp"

#include "core/router/HTTPResponseKind.hpp"
#include "platform/Random.hpp"

#include <algorithm>
#include <functional>
#include <stop_token>

namespace zerva {
namespace {

using SteadyClock = std::chrono::steady_clock;

// In the SSE format a line starting with a colon is a comment, so clients get traffic but no
// event.
constexpr const char* kKeepAliveFrame = ": keepalive\n\n";

} // namespace

// One open stream. Destroyed only with mutex_ released: the stop callback takes mutex_, and destroying a
// registered callback waits for a run of it on another thread.
struct RoomEventStreams::Subscriber {
    SSEChunkStream::Producer producer;
    std::chrono::milliseconds interval{0};
    SteadyClock::time_point nextKeepAlive;
    // Optional because a stop_callback can be neither copied nor moved: it is built in place once
    // the producer has its token. Declared last, it is destroyed first, while the producer still
    // exists.
    std::optional<std::stop_callback<std::function<void()>>> onCancel;
};

RoomEventStreams::~RoomEventStreams() {
    shutdown();
}

std::string RoomEventStreams::frame(const Json& event) {
    // Compact JSON escapes line breaks inside strings, so the event stays on one data line.
    return "data: " + dumpCompact(event) + "\n\n";
}

void RoomEventStreams::shutdown() {
    std::thread keeper;
    SubscriberList open;
    {
        std::lock_guard lock(mutex_);
        shuttingDown_ = true;
        keeper = std::move(keeper_);
        for (auto& [room, subscribers] : subscribers_)
            for (auto& [id, subscriber] : subscribers)
                open.push_back(std::move(subscriber));
        subscribers_.clear();
    }
    keeperWake_.notify_all();
    // Joined without the mutex, which the keeper must take again to see shuttingDown_ and leave
    // its loop. A repeated call finds an empty handle and skips this.
    if (keeper.joinable()) keeper.join();
    open.clear(); // each producer finishes its stream
}

void RoomEventStreams::closeRoom(const std::string& roomID) {
    SubscriberList ended;
    {
        std::lock_guard lock(mutex_);
        if (auto it = subscribers_.find(roomID); it != subscribers_.end()) {
            for (auto& [id, subscriber] : it->second)
                ended.push_back(std::move(subscriber));
            subscribers_.erase(it);
            // Without this the keeper could sleep on until its old deadline after the last room is
            // gone.
            keeperWanted_ = true;
        }
    }
    // Finished explicitly, since a concurrent send() may still hold a reference that outlives this
    // list.
    for (const auto& subscriber : ended)
        subscriber->producer.finish();
    ended.clear();
    keeperWake_.notify_all();
}

bool RoomEventStreams::send(const std::string& roomID, const std::string& data) {
    SubscriberList targets;
    {
        std::lock_guard lock(mutex_);
        auto it = subscribers_.find(roomID);
        if (it == subscribers_.end()) return false;
        // The copied pointers keep each subscriber alive if the keeper or closeRoom() drops it
        // during the sends.
        for (const auto& [id, subscriber] : it->second)
            targets.push_back(subscriber);
    }
    bool overflowed = false;
    for (const auto& subscriber : targets) {
        // A cancelled stream refuses the frame; one whose reader fell too far behind ends instead. The
        // keeper drops either subscriber.
        if (!subscriber->producer.send(data) && subscriber->producer.ended() &&
            !subscriber->producer.cancelled())
            overflowed = true;
    }
    if (overflowed) wakeKeeper();
    return overflowed;
}

std::shared_ptr<SSEChunkStream> RoomEventStreams::open(const std::string& roomID,
                                                       std::optional<std::string> first) {
    auto [stream, producer] = SSEChunkStream::make();
    auto subscriber = std::make_shared<Subscriber>();
    subscriber->producer = std::move(producer);
    // Registered outside the lock: the callback takes it.
    subscriber->onCancel.emplace(subscriber->producer.stopToken(),
                                 std::function<void()>([this] { wakeKeeper(); }));

    std::thread exited;
    {
        std::lock_guard lock(mutex_);
        subscriber->producer.limitQueue(
            backlogBytes_,
            frame({{"type", "stream.closed"}, {"room_id", roomID}, {"reason", "slow_reader"}}));
        subscriber->interval = keepAliveInterval_;
        subscriber->nextKeepAlive = SteadyClock::now() + subscriber->interval;
        // Queued before the stream is handed out, so it comes first and nothing reads it under the lock.
        if (first) subscriber->producer.send(std::move(*first));
        // The random id only keeps the entries of a room apart; no lookup uses it.
        subscribers_[roomID][Uuid::makeLower()] = subscriber;
        keeperWanted_ = true;
        // The keeper clears keeperRunning_ under the same lock hold in which it found the table
        // empty, so a new subscriber is either seen by the running keeper or gets a new one.
        if (!keeperRunning_ && !shuttingDown_) {
            // Assigning to a std::thread that is still joinable would terminate the process.
            exited = std::move(keeper_); // a keeper that ended with the last stream, still to be joined
            keeperRunning_ = true;
            keeper_ = std::thread([this] { runKeeper(); });
        }
    }
    keeperWake_.notify_all();
    if (exited.joinable()) exited.join();
    return stream;
}

void RoomEventStreams::setBacklogLimit(size_t bytes) {
    std::lock_guard lock(mutex_);
    backlogBytes_ = bytes;
}

void RoomEventStreams::setKeepAliveInterval(std::chrono::milliseconds interval) {
    std::lock_guard lock(mutex_);
    // A zero interval would make each deadline due at once and the keeper would spin.
    keepAliveInterval_ = std::max(interval, std::chrono::milliseconds(1));
}

size_t RoomEventStreams::subscriberCount(const std::string& roomID) const {
    std::lock_guard lock(mutex_);
    auto it = subscribers_.find(roomID);
    return it == subscribers_.end() ? 0 : it->second.size();
}

bool RoomEventStreams::keepAliveThreadRunning() const {
    std::lock_guard lock(mutex_);
    return keeperRunning_;
}

void RoomEventStreams::wakeKeeper() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so a keeper about to sleep cannot miss it. The mutex is not
        // recursive, so callers must not hold it.
        keeperWanted_ = true;
    }
    keeperWake_.notify_all();
}

// Sends each stream its keep-alive when due and drops the subscribers whose reader went away; ends when no
// subscriber is left or the table shuts down.
void RoomEventStreams::runKeeper() {
    SubscriberList due, gone;
    std::unique_lock lock(mutex_);
    while (!shuttingDown_) {
        // Cleared before the scan: earlier changes are seen by it, later ones set the flag again
        // and end the wait.
        keeperWanted_ = false;
        const auto now = SteadyClock::now();
        std::optional<SteadyClock::time_point> earliest;
        for (auto room = subscribers_.begin(); room != subscribers_.end();) {
            for (auto it = room->second.begin(); it != room->second.end();) {
                Subscriber& subscriber = *it->second;
                if (subscriber.producer.ended()) {
                    // Moved out before the erase, so the subscriber is destroyed by gone.clear()
                    // with the mutex released.
                    gone.push_back(std::move(it->second));
                    it = room->second.erase(it);
                    continue;
                }
                if (subscriber.nextKeepAlive <= now) {
                    due.push_back(it->second);
                    subscriber.nextKeepAlive += subscriber.interval;
                    // Missed beats are skipped, not sent in a burst. With a 15 s interval and a
                    // deadline at 30 s, a pass at 31 s sets 45 s, but one at 50 s finds 45 s
                    // already past and sets 65 s.
                    if (subscriber.nextKeepAlive <= now) subscriber.nextKeepAlive = now + subscriber.interval;
                }
                if (!earliest || subscriber.nextKeepAlive < *earliest) earliest = subscriber.nextKeepAlive;
                ++it;
            }
            room = room->second.empty() ? subscribers_.erase(room) : std::next(room);
        }
        if (!due.empty() || !gone.empty()) {
            lock.unlock();
            for (const auto& subscriber : due)
                subscriber->producer.send(kKeepAliveFrame);
            due.clear();
            gone.clear();
            lock.lock();
            // The table may have changed while unlocked, so the deadline is worked out afresh
            // before sleeping.
            continue;
        }
        if (!earliest) break; // no stream left
        keeperWake_.wait_until(lock, *earliest, [&] { return shuttingDown_ || keeperWanted_; });
    }
    keeperRunning_ = false;
    lock.unlock();
}

} // namespace zerva
