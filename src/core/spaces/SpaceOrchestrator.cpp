/*
 * Keeps the rooms in memory, writes changes to the room file and tells listeners and event streams
 * about them. A change normally takes changeMutex_ first and mutex_ inside it: the room is copied
 * and edited, the file is written with mutex_ free, and the copy enters rooms_ once the write has
 * succeeded. Room change notices and snapshots follow when both locks are released. Construction
 * loads the file and makes sure a room exists; destruction shuts handlers out, interrupts the work
 * still running and then closes the streams. The JSON builders at the end work from their
 * arguments and take no lock.
 */
#include "core/spaces/SpaceOrchestrator.hpp"

#include "core/storage/ConfigStore.hpp"
#include "core/storage/NativeSessionReader.hpp"
#include "platform/Paths.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <functional>
#include <future>
#include <set>
#include <stop_token>

namespace zerva {
namespace {

// Stands in for a loaded agent message that has nothing left after cleaning.
constexpr const char* kCleanedReply = "（已清理系统提示词回显）";

std::vector<std::string> deduplicate(const std::vector<std::string>& ids) {
    std::vector<std::string> kept;
    std::set<std::string> seen;
    // insert reports false for an id already seen, so the first place of an id counts: a, empty,
    // b, a becomes a, b.
    for (const std::string& id : ids)
        if (!id.empty() && seen.insert(id).second) kept.push_back(id);
    return kept;
}

int64_t clampHops(int64_t hops) {
    // 0 becomes 1 and 80 becomes 50. The lower bound keeps one hand-off possible, because the
    // prompt compares depth 0 with this limit; turning hand-offs off is the job of
    // allowAgentHandoff.
    return std::clamp<int64_t>(hops, 1, 50);
}

std::string normalizedCwd(const std::string& cwd) {
    std::string trimmed = Text::trim(cwd);
    // A blank path stays empty and is not normalized, since an empty cwd is what marks a room as
    // isolated.
    return trimmed.empty() ? std::string() : NativeSessionReader::normalizePath(trimmed);
}

std::string frame(const Json& event) {
    return RoomEventStreams::frame(event);
}

// The six keys both room dictionaries start with.
// Every agent's isolated workspace by id, the first of two agents sharing an id kept: the same in every
// room's answer.
Json agentWorkspacesJSON(const std::vector<AgentProfile>& agents) {
    Json workspaces = Json::object();
    for (const AgentProfile& agent : agents)
        if (!workspaces.contains(agent.id))
            workspaces[agent.id] = SpaceOrchestrator::agentRootDirectory(agent) + "/PYLON";
    return workspaces;
}

// The head of a room's answers without "agent_pylon_workspaces".
Json roomHeadFields(const SpaceRoom& room) {
    // Trimmed here too, so a cwd of blanks alone also counts as isolated. Otherwise the label is
    // the part after the last slash: /work/app gives app, and a value without a slash is shown
    // whole.
    const bool isolated = Text::trim(room.cwd).empty();
    std::string label = "PYLON 隔离工作区";
    if (!isolated) {
        size_t slash = room.cwd.find_last_of('/');
        label = slash == std::string::npos ? room.cwd : room.cwd.substr(slash + 1);
    }
    return {
        {"id", room.id},
        {"name", room.name},
        {"cwd", room.cwd},
        {"workspace_mode", isolated ? "pylon_isolated" : "custom"},
        {"workspace_label", label},
    };
}

Json roomHeadJSON(const SpaceRoom& room, const std::vector<AgentProfile>& agents) {
    Json json = roomHeadFields(room);
    json["agent_pylon_workspaces"] = agentWorkspacesJSON(agents);
    return json;
}

// A summary without "agent_pylon_workspaces", the one key the list writes apart.
Json roomSummaryFields(const SpaceRoom& room, size_t messageCount, const std::string& lastMessage,
                       size_t liveCount, bool isRunning) {
    // Count and last text arrive as arguments because a listing's head carries no messages; taking
    // them from the room would then give 0 and an empty text.
    Json json = roomHeadFields(room);
    json["member_agent_ids"] = room.memberAgentIDs;
    json["allow_agent_handoff"] = room.allowAgentHandoff;
    json["max_auto_hops"] = room.maxAutoHops;
    json["message_count"] = messageCount;
    json["last_message"] = lastMessage;
    json["is_running"] = isRunning;
    json["live_count"] = liveCount;
    json["updated_at"] = Dates::toIso8601(room.updatedAt);
    return json;
}

} // namespace

SpaceOrchestrator::SpaceOrchestrator(std::shared_ptr<ConfigStore> configStore,
                                     std::shared_ptr<AgentExecutionCoordinator> coordinator,
                                     std::optional<Path> baseDirectory,
                                     std::shared_ptr<FileSystem> fileSystem)
    : configStore_(std::move(configStore)), coordinator_(std::move(coordinator)), fs_(std::move(fileSystem)),
      baseDirectory_(baseDirectory ? std::move(*baseDirectory) : Paths::dataRoot()),
      file_(fs_, baseDirectory_ / kFileName), liveness_(std::make_shared<Liveness>()) {
    liveness_->self = this;
    // An agent's isolated folder is made when it first works in a room (dispatch, arena), not here: most
    // configured kinds are never installed, and their configuration folders are not ours to make.
    auto stamp = fs_->stamp(file_.path());
    // A missing file, or one below the threshold, loads right here. load releases the lock on each
    // of its paths, which ensureDefaultRoom needs because it takes mutex_ itself.
    if (!stamp || stamp->size < kBackgroundLoadBytes) {
        std::unique_lock lock(mutex_);
        load(lock);
        ensureDefaultRoom();
        return;
    }
    // A large file takes seconds to read and decode: it loads on a thread of its own that holds the rooms'
    // lock from before the constructor returns, so every call that reads the rooms waits for them while
    // the gateway answers everything else.
    std::promise<void> holding;
    std::future<void> held = holding.get_future();
    loader_ = std::thread([this, &holding] {
        std::unique_lock lock(mutex_);
        holding.set_value();
        load(lock);
        ensureDefaultRoom();
    });
    // Without this wait a caller could take mutex_ ahead of the loader and find no rooms.
    held.wait();
}

void SpaceOrchestrator::waitUntilLoaded() const {
    // The loader owns mutex_ before the constructor returns and gives it up when the read is over,
    // so getting the lock once is proof enough. The starter room or a save of cleaned messages may
    // still be on its way.
    std::lock_guard lock(mutex_);
}

SpaceOrchestrator::~SpaceOrchestrator() {
    // The order of the steps matters. The loader uses members, so it is joined before anything is
    // torn down. Handlers are waited for next, and the tables are read for sessions to interrupt
    // only after the handlers and the finishers are done.
    if (loader_.joinable()) loader_.join();
    {
        // Handlers that arrive from now on find the engine gone; the running ones finish first.
        std::unique_lock lock(liveness_->mutex);
        liveness_->self = nullptr;
        liveness_->idle.wait(lock, [&] { return liveness_->inFlight == 0; });
    }
    std::vector<ArenaFinisher> finishers;
    {
        std::lock_guard lock(mutex_);
        // Moved out so that the joins below happen without mutex_, which a finishing thread may
        // need.
        finishers = std::move(arenaFinishers_);
    }
    finishers.clear(); // stops their verify commands and joins them; no handler is left to start one
    std::vector<std::string> running;
    {
        std::lock_guard lock(mutex_);
        // A slot may hold a reservation instead of a session id; both kinds are passed to
        // interruptAll.
        for (const auto& [room, run] : runs_.all())
            for (const auto& [agent, slot] : run.slots)
                running.push_back(slot);
        running.insert(running.end(), arenaSessionIDs_.begin(), arenaSessionIDs_.end());
    }
    interruptAll(running);
    streams_.shutdown();
}

void SpaceOrchestrator::withLiveEngine(const std::weak_ptr<Liveness>& weak,
                                       const std::function<void(SpaceOrchestrator&)>& body) {
    // The shared pointer keeps the mutex and the condition variable alive to the last line, even
    // if the engine goes away as soon as the count drops. body runs without the mutex, so handlers
    // can overlap; the count is what holds the destructor back. A body must therefore not destroy
    // the engine, or the destructor would wait for its own caller.
    auto liveness = weak.lock();
    if (!liveness) return;
    SpaceOrchestrator* self = nullptr;
    {
        std::lock_guard lock(liveness->mutex);
        if (!liveness->self) return;
        self = liveness->self;
        ++liveness->inFlight;
    }
    body(*self);
    {
        std::lock_guard lock(liveness->mutex);
        --liveness->inFlight;
    }
    liveness->idle.notify_all();
}

void SpaceOrchestrator::load(std::unique_lock<std::mutex>& lock) {
    // Entered with mutex_ held and left with it released. A warning ends the load with no room
    // taken over, and it is reported after the unlock, so a log callback does not run under
    // mutex_.
    RoomFile::Loaded loaded = file_.load();
    if (loaded.warning) {
        lock.unlock();
        warn(*loaded.warning);
        return;
    }
    bool cleaned = false;
    for (SpaceRoom& room : loaded.rooms) {
        for (SpaceMessage& message : room.messages) {
            if (message.senderType != SpaceMessage::SenderType::agent ||
                !containsLeakedSpacePrompt(message.content))
                continue;
            // Only agent messages with leaked prompt text get here. They lose their mention list
            // as well, and one that ends up empty gets the fixed text.
            message.content = sanitizeSpaceReply(message.content);
            if (message.content.empty()) message.content = kCleanedReply;
            message.mentionedAgentIDs.clear();
            cleaned = true;
        }
        rooms_[room.id] = std::move(room); // a later room with the same id wins
    }
    // Released before changeMutex_ is taken: changers lock changeMutex_ first and mutex_ second,
    // and the reverse order here could deadlock with them. The save also locks mutex_ itself.
    lock.unlock();
    if (cleaned) {
        std::lock_guard order(changeMutex_);
        saveOrWarn();
    }
}

Status SpaceOrchestrator::writeRooms(const std::optional<std::string>& roomID,
                                     const std::optional<SpaceRoom>& room) {
    // The caller holds changeMutex_ but not mutex_, which is locked below. An id without a room
    // means removal. When writeOneRoom returns nothing, that is not treated as a failure: the full
    // write further down does the job.
    if (roomID) {
        // The other rooms are as the last write had them: their texts kept then make the file, when the
        // file kept every room's.
        uint64_t generation = 0;
        {
            std::lock_guard lock(mutex_);
            // Counted up under mutex_, so a later write carries a larger number than an earlier
            // one.
            generation = ++encodedGeneration_;
        }
        if (std::optional<RoomFile::Written> written =
                file_.writeOneRoom(generation, *roomID, room ? &*room : nullptr)) {
            if (written->warning) warn(*written->warning);
            return written->status;
        }
    }
    // A null pointer in this map stands for a room being removed.
    std::map<std::string, const SpaceRoom*> replaced;
    if (roomID) replaced.emplace(*roomID, room ? &*room : nullptr);
    return writeRooms(replaced, {}, roomID.has_value());
}

Status SpaceOrchestrator::writeRooms(const std::map<std::string, const SpaceRoom*>& replaced,
                                     const std::map<std::string, const SpaceMessage*>& appended,
                                     bool othersAsWritten) {
    uint64_t generation = 0;
    std::vector<RoomFile::Entry> entries;
    {
        std::lock_guard lock(mutex_);
        generation = ++encodedGeneration_;
        entries.reserve(rooms_.size() + replaced.size());
        // With rooms a, b and c, a replacement for b and a message appended to c, the entries are
        // a with the caller's othersAsWritten mark, c with its extra message and no mark, and then
        // the new b. A removed room gets no entry at all, which is how it leaves the file.
        for (const auto& [id, stored] : rooms_) {
            if (replaced.count(id)) continue;
            const auto added = appended.find(id);
            const bool noted = added != appended.end();
            entries.push_back({&stored, noted ? added->second : nullptr, othersAsWritten && !noted});
        }
        for (const auto& [id, room] : replaced)
            if (room) entries.push_back({room, nullptr});
    }
    // Encoded and written without mutex_: the stored rooms change only under changeMutex_, which the caller
    // holds, so readers never wait for the encoding or the disk.
    RoomFile::Written written = file_.writeRooms(generation, std::move(entries));
    if (written.warning) warn(*written.warning);
    return written.status;
}

Status SpaceOrchestrator::commitRoom(const std::string& roomID, const std::optional<SpaceRoom>& room,
                                     const std::function<void()>& andThen) {
    // The file comes first: if the write fails, rooms_ still shows what was there before and the
    // caller can report the change as not made.
    Status written = writeRooms(roomID, room);
    if (!written) return written;
    std::lock_guard lock(mutex_);
    if (room)
        rooms_[roomID] = *room;
    else
        rooms_.erase(roomID);
    // Runs in the same locked section as the swap, so no reader under mutex_ sees one without the
    // other. andThen must not lock mutex_ itself.
    if (andThen) andThen();
    return written;
}

RoomOutcome<SpaceRoom> SpaceOrchestrator::changeRoom(const std::string& roomID,
                                                     const std::function<void(SpaceRoom&)>& change) {
    // Held from the copy to the commit, so two changers cannot start from the same old room and
    // lose one of the edits. Readers in between get the room as it was.
    std::lock_guard order(changeMutex_);
    SpaceRoom room;
    {
        std::lock_guard lock(mutex_);
        auto it = rooms_.find(roomID);
        if (it == rooms_.end()) return RoomError::unknownRoom();
        room = it->second;
        // The callback edits the copy while mutex_ is held, so it must stay short and not call
        // anything that locks the engine.
        change(room);
    }
    if (Status written = commitRoom(roomID, room); !written) return RoomError::unsaved(written);
    return room;
}

void SpaceOrchestrator::saveOrWarn() {
    if (Status written = writeRooms(); !written)
        warn(RoomError::unsaved(written).description + "（改动保留在内存中，下次保存时写入）");
}

void SpaceOrchestrator::warn(const std::string& text) {
    LogCallback log;
    {
        std::lock_guard lock(callbacksMutex_);
        // Before a log callback is set only the latest warning is kept; a second one replaces the
        // first.
        if (!onLog_) {
            loadWarning_ = text; // for the first log callback set
            return;
        }
        log = onLog_;
    }
    // Called on a copy outside the lock, so the callback may itself set a new one.
    log(PylonLogEntry::make(PylonLogEntry::Level::warning, "Space", text));
}

void SpaceOrchestrator::setOnRoomsChanged(std::function<void()> callback) {
    std::lock_guard lock(callbacksMutex_);
    onRoomsChanged_ = std::move(callback);
}

void SpaceOrchestrator::setOnLog(LogCallback callback) {
    std::optional<std::string> warning;
    {
        std::lock_guard lock(callbacksMutex_);
        onLog_ = callback;
        // exchange empties the stored warning, so it is delivered once. Setting an empty callback
        // leaves it waiting.
        if (callback) warning = std::exchange(loadWarning_, std::nullopt);
    }
    if (warning) callback(PylonLogEntry::make(PylonLogEntry::Level::warning, "Space", *warning));
}

void SpaceOrchestrator::roomsChanged() {
    std::function<void()> callback;
    {
        std::lock_guard lock(callbacksMutex_);
        callback = onRoomsChanged_;
    }
    if (callback) callback();
}

std::vector<AgentProfile> SpaceOrchestrator::configuredAgents() const {
    return configStore_ ? configStore_->current().agents : std::vector<AgentProfile>();
}

std::optional<SpaceRoom> SpaceOrchestrator::newestRoomLocked() const {
    // One pass finds the newest room without sorting, and only the winner is copied, so the result
    // can be used after mutex_ is released.
    const SpaceRoom* newest = nullptr;
    for (const auto& [id, room] : rooms_)
        if (!newest || RoomFile::newerFirst(room, *newest)) newest = &room;
    return newest ? std::optional<SpaceRoom>(*newest) : std::nullopt;
}

std::vector<SpaceRoom> SpaceOrchestrator::listRooms() {
    ensureDefaultRoom();
    std::vector<SpaceRoom> rooms;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, room] : rooms_)
            rooms.push_back(room);
    }
    // The map yields rooms by id and the sort is stable, so rooms that compare equal stay in id
    // order from call to call.
    std::stable_sort(rooms.begin(), rooms.end(), RoomFile::newerFirst);
    return rooms;
}

std::vector<SpaceRoomListing> SpaceOrchestrator::listRoomSummaries() {
    ensureDefaultRoom();
    std::vector<SpaceRoomListing> rooms;
    {
        std::lock_guard lock(mutex_);
        rooms.reserve(rooms_.size());
        for (const auto& [id, room] : rooms_) {
            // The head is filled without the messages, which keeps the time under mutex_ small for
            // long rooms. head.messages stays empty, so messageCount and lastMessage are the
            // values to use.
            SpaceRoomListing& listing = rooms.emplace_back();
            listing.head.id = room.id;
            listing.head.name = room.name;
            listing.head.cwd = room.cwd;
            listing.head.memberAgentIDs = room.memberAgentIDs;
            listing.head.allowAgentHandoff = room.allowAgentHandoff;
            listing.head.maxAutoHops = room.maxAutoHops;
            listing.head.createdAt = room.createdAt;
            listing.head.updatedAt = room.updatedAt;
            listing.messageCount = room.messages.size();
            if (!room.messages.empty()) listing.lastMessage = room.messages.back().content;
            if (const RoomRun* run = runs_.find(id)) listing.liveCount = run->live.size();
            listing.isRunning = isRoomRunningLocked(id);
        }
    }
    std::stable_sort(rooms.begin(), rooms.end(), [](const SpaceRoomListing& a, const SpaceRoomListing& b) {
        return RoomFile::newerFirst(a.head, b.head);
    });
    return rooms;
}

SpaceRoom SpaceOrchestrator::ensureDefaultRoom() {
    {
        std::lock_guard lock(mutex_);
        // The common case ends here without changeMutex_, so listing rooms does not wait for a
        // disk write in progress.
        if (std::optional<SpaceRoom> newest = newestRoomLocked()) return *newest;
    }
    SpaceRoom room;
    std::unique_lock order(changeMutex_);
    {
        std::lock_guard lock(mutex_);
        // Checked again under the change order, so racing callers make one default room, not two.
        if (std::optional<SpaceRoom> newest = newestRoomLocked()) return *newest;
        std::vector<std::string> members;
        // The first four enabled agents in configuration order join; with six enabled the last two
        // stay out.
        for (const AgentProfile& agent : configuredAgents())
            if (agent.enabled && members.size() < 4) members.push_back(agent.id);
        // With no enabled agent, or no configuration store at all, three fixed ids keep the member
        // list from being empty.
        if (members.empty()) members = {"antigravity", "codex", "gpt"};
        room = makeRoom(kStarterRoomName, "", members, true, 4);
        rooms_[room.id] = room; // kept when the write fails: a room must exist
    }
    saveOrWarn();
    // The notice goes out with changeMutex_ free, so a listener that changes rooms does not block
    // on a lock its own thread holds.
    order.unlock();
    roomsChanged();
    return room;
}

SpaceRoom SpaceOrchestrator::makeRoom(const std::string& name, const std::string& cwd,
                                      const std::vector<std::string>& memberAgentIDs, bool allowAgentHandoff,
                                      int64_t maxAutoHops) const {
    SpaceRoom room;
    // Nothing is stored here. createRoom and ensureDefaultRoom both come through this method, so
    // blank names, repeated members and out-of-range hops are settled in one place.
    room.id = Uuid::makeLower();
    room.name = Text::trim(name);
    if (room.name.empty()) room.name = kDefaultRoomName;
    room.cwd = normalizedCwd(cwd);
    room.memberAgentIDs = deduplicate(memberAgentIDs);
    room.allowAgentHandoff = allowAgentHandoff;
    room.maxAutoHops = clampHops(maxAutoHops);
    room.createdAt = Dates::now();
    room.updatedAt = room.createdAt;
    return room;
}

RoomOutcome<SpaceRoom> SpaceOrchestrator::createRoom(const std::string& name, const std::string& cwd,
                                                     const std::vector<std::string>& memberAgentIDs,
                                                     bool allowAgentHandoff, int64_t maxAutoHops) {
    SpaceRoom room = makeRoom(name, cwd, memberAgentIDs, allowAgentHandoff, maxAutoHops);
    {
        std::lock_guard order(changeMutex_);
        if (Status written = commitRoom(room.id, room); !written) return RoomError::unsaved(written);
    }
    roomsChanged();
    return room;
}

RoomOutcome<SpaceRoom> SpaceOrchestrator::getRoom(const std::string& roomID) const {
    std::lock_guard lock(mutex_);
    auto it = rooms_.find(roomID);
    if (it == rooms_.end()) return RoomError::unknownRoom();
    return it->second;
}

RoomOutcome<SpaceRoom>
SpaceOrchestrator::updateRoom(const std::string& roomID, const std::optional<std::string>& name,
                              const std::optional<std::string>& cwd,
                              const std::optional<std::vector<std::string>>& memberAgentIDs,
                              std::optional<bool> allowAgentHandoff, std::optional<int64_t> maxAutoHops) {
    // An absent argument leaves its field alone. A blank name is ignored, but a blank cwd is a
    // real value: it turns the room into an isolated one. updatedAt moves even when every argument
    // is absent.
    RoomOutcome<SpaceRoom> changed = changeRoom(roomID, [&](SpaceRoom& room) {
        if (name) {
            std::string trimmed = Text::trim(*name);
            if (!trimmed.empty()) room.name = std::move(trimmed);
        }
        if (cwd) room.cwd = normalizedCwd(*cwd);
        if (memberAgentIDs) room.memberAgentIDs = deduplicate(*memberAgentIDs);
        if (allowAgentHandoff) room.allowAgentHandoff = *allowAgentHandoff;
        if (maxAutoHops) room.maxAutoHops = clampHops(*maxAutoHops);
        room.updatedAt = Dates::now();
    });
    if (!changed) return changed;
    roomsChanged();
    broadcastSnapshot(roomID);
    return changed;
}

RoomOutcome<RoomDone> SpaceOrchestrator::deleteRoom(const std::string& roomID) {
    (void)stopRoom(roomID, false); // without a notice nothing is written
    {
        std::lock_guard order(changeMutex_);
        {
            std::lock_guard lock(mutex_);
            if (!rooms_.count(roomID)) return RoomError::unknownRoom();
        }
        // The run state goes in the same locked step as the room, so a reader does not find one
        // without the other. If the write fails both stay, although stopRoom has already been
        // called.
        Status written = commitRoom(roomID, std::nullopt, [&] { eraseRunStateLocked(roomID); });
        if (!written) return RoomError::unsaved(written);
    }
    streams_.closeRoom(roomID);
    roomsChanged();
    return RoomDone{};
}

RoomOutcome<SpaceRoom> SpaceOrchestrator::clearRoom(const std::string& roomID) {
    (void)stopRoom(roomID, false);
    // Only the messages go; members, folder and hand-off settings stay.
    RoomOutcome<SpaceRoom> cleared = changeRoom(roomID, [](SpaceRoom& room) {
        room.messages.clear();
        room.updatedAt = Dates::now();
    });
    if (!cleared) return cleared;
    roomsChanged();
    broadcastSnapshot(roomID);
    return cleared;
}

// ---- event stream ----------------------------------------------------------------------------------------

std::optional<std::string> SpaceOrchestrator::snapshotFrameLocked(const std::string& roomID) const {
    // The caller holds mutex_, so the room, its live agents and the running flag all belong to one
    // moment.
    auto it = rooms_.find(roomID);
    if (it == rooms_.end()) return std::nullopt;
    // Lock order: this engine, then the configuration store (which never calls back here).
    Json room =
        roomDetailJSON(it->second, liveAgentsLocked(roomID), isRoomRunningLocked(roomID), configuredAgents());
    return frame({{"type", "snapshot"}, {"room", std::move(room)}});
}

void SpaceOrchestrator::broadcastSnapshot(const std::string& roomID) {
    std::optional<std::string> snapshot;
    {
        std::lock_guard lock(mutex_);
        // Built under the lock and sent outside it. A room that is gone by now yields no frame,
        // and nothing is sent.
        snapshot = snapshotFrameLocked(roomID);
    }
    if (snapshot) emitRaw(roomID, *snapshot);
}

void SpaceOrchestrator::emitEvent(const std::string& roomID, const Json& event) {
    emitRaw(roomID, frame(event));
}

void SpaceOrchestrator::emitRaw(const std::string& roomID, const std::string& data) {
    // A true result is logged as a slow reader whose stream was closed; the event is not sent
    // again.
    if (streams_.send(roomID, data))
        log(PylonLogEntry::Level::warning,
            "协作空间事件流的读取方跟不上，已关闭该事件流（空间 " + roomID + "）");
}

std::shared_ptr<SSEChunkStream> SpaceOrchestrator::subscribe(const std::string& roomID) {
    // Under the lock, so no event sent after the snapshot misses the new stream.
    std::lock_guard lock(mutex_);
    return streams_.open(roomID, snapshotFrameLocked(roomID));
}

void SpaceOrchestrator::setStreamBacklogLimit(size_t bytes) {
    streams_.setBacklogLimit(bytes);
}

void SpaceOrchestrator::setKeepAliveInterval(std::chrono::milliseconds interval) {
    streams_.setKeepAliveInterval(interval);
}

size_t SpaceOrchestrator::subscriberCount(const std::string& roomID) const {
    return streams_.subscriberCount(roomID);
}

bool SpaceOrchestrator::keepAliveThreadRunning() const {
    return streams_.keepAliveThreadRunning();
}

// ---- dictionaries ----------------------------------------------------------------------------------------

Json SpaceOrchestrator::roomSummaryJSON(const SpaceRoom& room, size_t liveCount, bool isRunning,
                                        const std::vector<AgentProfile>& agents) {
    Json json = roomSummaryFields(room, room.messages.size(),
                                  room.messages.empty() ? std::string() : room.messages.back().content, liveCount,
                                  isRunning);
    json["agent_pylon_workspaces"] = agentWorkspacesJSON(agents);
    return json;
}

std::string SpaceOrchestrator::roomListText(const std::vector<SpaceRoomListing>& rooms,
                                            const std::vector<AgentProfile>& agents) {
    // Keys are written sorted, and "agent_pylon_workspaces" sorts before every other key of a summary, so
    // each room is that key first, then the rest of its own object.
    std::string workspaces = "{\"agent_pylon_workspaces\":";
    // Encoded once for the whole list, because the value is the same in each room. The object is
    // left open here, without its closing brace.
    appendCompact(workspaces, agentWorkspacesJSON(agents));
    std::string text = "{\"spaces\":[";
    for (const SpaceRoomListing& room : rooms) {
        // After a finished room the text ends in a closing brace, so a bracket at the end means
        // this is the first room and needs no comma.
        if (text.back() != '[') text += ',';
        text += workspaces;
        const Json rest = roomSummaryFields(room.head, room.messageCount, room.lastMessage, room.liveCount,
                                            room.isRunning);
        // {"agent_pylon_workspaces":{} followed by {"cwd":""} becomes
        // {"agent_pylon_workspaces":{},"cwd":""}. This needs at least one key in rest, and a new
        // summary key that sorts before the workspaces, such as active_arena, would break the
        // sorted order.
        const size_t start = text.size();
        appendCompact(text, rest);
        text[start] = ','; // its opening brace: the object continues after the workspaces
    }
    text += "]}";
    return text;
}

Json SpaceOrchestrator::roomDetailJSON(const SpaceRoom& room,
                                       const std::vector<SpaceLiveAgentState>& liveAgents, bool isRunning,
                                       const std::vector<AgentProfile>& agents) {
    Json json = roomHeadJSON(room, agents);
    json["member_agent_ids"] = room.memberAgentIDs;
    json["allow_agent_handoff"] = room.allowAgentHandoff;
    json["max_auto_hops"] = room.maxAutoHops;
    json["is_running"] = isRunning;
    json["created_at"] = Dates::toIso8601(room.createdAt);
    json["updated_at"] = Dates::toIso8601(room.updatedAt);
    // Starts as an explicit array, so a room without messages gives [] and not null.
    Json messages = Json::array();
    for (const SpaceMessage& message : room.messages)
        messages.push_back(messageJSON(message));
    json["messages"] = std::move(messages);
    Json live = Json::array();
    for (const SpaceLiveAgentState& state : liveAgents)
        live.push_back(liveAgentJSON(state));
    json["live_agents"] = std::move(live);
    // The key is left out, not set to null, when the room has no active arena.
    if (room.activeArena) json["active_arena"] = room.activeArena->jsonDict();
    return json;
}

Json SpaceOrchestrator::messageJSON(const SpaceMessage& message) {
    Json json = {
        {"id", message.id},
        {"sender_type", rawValue(message.senderType)},
        {"sender_id", message.senderID},
        {"sender_name", message.senderName},
        {"model", message.model},
        {"content", message.content},
        {"mentioned_agent_ids", message.mentionedAgentIDs},
        {"hop_depth", message.hopDepth},
        {"created_at", Dates::toIso8601(message.createdAt)},
        {"is_error", message.isError},
    };
    // Optional fields are left out when absent and, for the texts, also when empty, so a client
    // has to test for the key. The fields above are written even when they are empty.
    if (message.senderKind) json["sender_kind"] = rawValue(*message.senderKind);
    if (message.reasoning && !message.reasoning->empty()) json["reasoning"] = *message.reasoning;
    if (message.triggeredBySenderName && !message.triggeredBySenderName->empty())
        json["triggered_by_sender_name"] = *message.triggeredBySenderName;
    if (message.triggeredByMessageID && !message.triggeredByMessageID->empty())
        json["triggered_by_message_id"] = *message.triggeredByMessageID;
    return json;
}

Json SpaceOrchestrator::liveAgentJSON(const SpaceLiveAgentState& state) {
    Json json = {
        {"agent_id", state.agentID},
        {"display_name", state.displayName},
        {"kind", rawValue(state.kind)},
        {"model", state.model},
        {"partial_text", state.partialText},
        {"partial_reasoning", state.partialReasoning},
        {"hop_depth", state.hopDepth},
        {"phase", rawValue(state.phase)},
        {"started_at", Dates::toIso8601(state.startedAt)},
    };
    // Same rule as for messages: an empty trigger name is treated like a missing one.
    if (state.triggeredBy && !state.triggeredBy->empty()) json["triggered_by"] = *state.triggeredBy;
    return json;
}

} // namespace zerva
