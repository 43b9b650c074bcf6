#pragma once
// The multi-agent room engine: rooms, their messages and each room's live event stream.
// Stand-in until the room subsystem lands: rooms live in memory only (no "spaces.json" is read or written,
// no default room is made), a posted user message is appended and announced but dispatches no agent turn,
// so no room ever has live agents or runs, and "agent_pylon_workspaces" is an empty object.
//
// Thread rule: every member may be called from any thread. One mutex guards the rooms and the subscriber
// table; no stream is fed and no callback runs while it is held (apart from a new stream's first snapshot,
// queued before anyone can read the stream). One keep-alive thread runs while any stream is open and ends
// with the last one; the destructor ends every open stream and joins it. Nothing here throws.
#include "core/models/AgentKind.hpp"
#include "core/models/AgentProfile.hpp"
#include "core/models/PylonSession.hpp"
#include "core/router/HTTPResponseKind.hpp"
#include "platform/Dates.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Json.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zerva {

class AgentExecutionCoordinator;
class ConfigStore;

struct SpaceMessage {
    enum class SenderType { user, agent, system };

    std::string id; // lower-case UUID
    SenderType senderType = SenderType::user;
    std::string senderID;
    std::string senderName;
    std::optional<AgentKind> senderKind;
    std::string model;
    std::string content;
    std::optional<std::string> reasoning;
    std::vector<std::string> mentionedAgentIDs;
    std::optional<std::string> triggeredBySenderName;
    std::optional<std::string> triggeredByMessageID;
    int64_t hopDepth = 0;
    Timestamp createdAt;
    bool isError = false;
    bool operator==(const SpaceMessage&) const = default;
};

std::string_view rawValue(SpaceMessage::SenderType type);

enum class SpaceAgentPhase { idle, reading, writing, queued };
std::string_view rawValue(SpaceAgentPhase phase);

// One queued or running agent turn of a room.
struct SpaceLiveAgentState {
    std::string agentID;
    std::string displayName;
    AgentKind kind = AgentKind::customAgent;
    std::string model;
    std::string partialText;
    std::string partialReasoning;
    int64_t hopDepth = 0;
    std::optional<std::string> triggeredBy;
    SpaceAgentPhase phase = SpaceAgentPhase::idle;
    Timestamp startedAt;
    bool operator==(const SpaceLiveAgentState&) const = default;
};

struct SpaceRoom {
    std::string id; // lower-case UUID
    std::string name;
    std::string cwd; // empty, or a normalised folder
    std::vector<std::string> memberAgentIDs;
    bool allowAgentHandoff = true;
    int64_t maxAutoHops = 12; // 1...50
    Timestamp createdAt;
    Timestamp updatedAt;
    std::vector<SpaceMessage> messages;
    bool operator==(const SpaceRoom&) const = default;
};

class SpaceOrchestrator {
public:
    static constexpr const char* kDefaultRoomName = "新建协作空间";
    static constexpr std::chrono::milliseconds kDefaultKeepAliveInterval{15'000};

    struct PostedMessage {
        SpaceRoom room;
        SpaceMessage message;
        std::vector<std::string> targetAgentIDs; // the agents the message was dispatched to
    };

    // `baseDirectory` absent: the data root. `configStore` supplies the agents of snapshots (none when null).
    SpaceOrchestrator(std::shared_ptr<ConfigStore> configStore,
                      std::shared_ptr<AgentExecutionCoordinator> coordinator,
                      std::optional<Path> baseDirectory = std::nullopt);
    ~SpaceOrchestrator();
    SpaceOrchestrator(const SpaceOrchestrator&) = delete;
    SpaceOrchestrator& operator=(const SpaceOrchestrator&) = delete;

    const Path& baseDirectory() const { return baseDirectory_; }

    // Newest change first.
    std::vector<SpaceRoom> listRooms() const;
    // Name trimmed ("新建协作空间" when blank), cwd trimmed and normalised, members without empty ids or
    // repeats, hop limit clamped to 1...50.
    SpaceRoom createRoom(const std::string& name, const std::string& cwd,
                         const std::vector<std::string>& memberAgentIDs, bool allowAgentHandoff,
                         int64_t maxAutoHops);
    std::optional<SpaceRoom> getRoom(const std::string& roomID) const;
    // Absent values leave a field as it is; a blank name is ignored, a blank cwd makes the room isolated.
    // Sends a fresh snapshot to the room's streams. None for an unknown id.
    std::optional<SpaceRoom> updateRoom(const std::string& roomID, const std::optional<std::string>& name,
                                        const std::optional<std::string>& cwd,
                                        const std::optional<std::vector<std::string>>& memberAgentIDs,
                                        std::optional<bool> allowAgentHandoff,
                                        std::optional<int64_t> maxAutoHops);
    // Stops the room without a notice, removes it and ends its streams after their "room.idle" event.
    bool deleteRoom(const std::string& roomID);
    // None when the trimmed text is empty or the room is unknown; else the appended user message, announced
    // as "message.added". No agent is dispatched yet, so the target list is empty.
    std::optional<PostedMessage> postUserMessage(const std::string& roomID, const std::string& text,
                                                 const std::vector<std::string>& explicitTargetIDs);
    // With a notice, an existing room gets the stop message ("message.added"); "room.idle" is sent always.
    void stopRoom(const std::string& roomID, bool emitSystemNotice);
    // Stops without a notice, empties the history and sends a fresh snapshot. None for an unknown id.
    std::optional<SpaceRoom> clearRoom(const std::string& roomID);

    // The room's event stream in event-stream form: a "snapshot" event when the room exists, then every room
    // event, and ": keepalive" each keep-alive interval. It ends when the room is deleted or the orchestrator
    // goes away; when the reader cancels it, its subscriber is dropped.
    std::shared_ptr<SSEChunkStream> subscribe(const std::string& roomID);
    // For streams subscribed afterwards (tests shorten it).
    void setKeepAliveInterval(std::chrono::milliseconds interval);
    // Subscribers registered for the room (a cancelled one stays until the keep-alive thread drops it).
    size_t subscriberCount(const std::string& roomID) const;
    bool keepAliveThreadRunning() const;

    std::vector<SpaceLiveAgentState> liveAgents(const std::string& roomID) const;
    bool isRoomRunning(const std::string& roomID) const;

    static Json roomSummaryJSON(const SpaceRoom& room, size_t liveCount, bool isRunning,
                                const std::vector<AgentProfile>& agents);
    static Json roomDetailJSON(const SpaceRoom& room, const std::vector<SpaceLiveAgentState>& liveAgents,
                               bool isRunning, const std::vector<AgentProfile>& agents);
    static Json messageJSON(const SpaceMessage& message);
    static Json liveAgentJSON(const SpaceLiveAgentState& state);

    // A session that belongs to a room: its id or non-empty external id begins with "space-". Room
    // sessions are hidden from the phone's session lists.
    static bool isHiddenSpaceSession(const PylonSession& session);

private:
    struct Subscriber;
    using SubscriberList = std::vector<std::shared_ptr<Subscriber>>;

    std::vector<AgentProfile> configuredAgents() const;
    // "data: <json>\n\n" of a snapshot of the room; requires mutex_.
    std::optional<std::string> snapshotFrameLocked(const std::string& roomID) const;
    void broadcastSnapshot(const std::string& roomID);
    void emitEvent(const std::string& roomID, const Json& event);
    void emitRaw(const std::string& roomID, const std::string& frame);
    void wakeKeeper();
    void runKeeper();

    std::shared_ptr<ConfigStore> configStore_;
    std::shared_ptr<AgentExecutionCoordinator> coordinator_;
    Path baseDirectory_;

    mutable std::mutex mutex_;
    std::condition_variable keeperWake_;
    std::map<std::string, SpaceRoom> rooms_; // guarded by mutex_
    std::map<std::string, std::map<std::string, std::shared_ptr<Subscriber>>>
        subscribers_;                                                         // guarded by mutex_
    std::chrono::milliseconds keepAliveInterval_ = kDefaultKeepAliveInterval; // guarded by mutex_
    bool keeperRunning_ = false;                                              // guarded by mutex_
    bool keeperWanted_ = false; // the table changed or a stream was cancelled; guarded by mutex_
    bool shuttingDown_ = false; // guarded by mutex_
    std::thread keeper_;        // guarded by mutex_
};

} // namespace zerva
