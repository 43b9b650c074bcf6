#pragma once
// The multi-agent room engine: the rooms, kept in "spaces.json", each room's live event stream, and the
// static rules that keep room sessions and room folders out of the other lists (SpaceOrchestratorIsolation)
// and read mentions from message texts (SpaceOrchestratorMentions). A posted user message is stored and
// dispatched to its agents; each turn runs through the coordinator under a hidden session, its reply may
// hand work on to other members, and a stop ends everything of the room (SpaceOrchestratorDispatch).
// Playbooks put a task to a room in a ready-made way; an arena contest races two agents on it, each in a
// worktree lane of the room's repository, outside the room's dispatch (SpaceOrchestratorPlaybooks, -Arena).
// The jobs without the engine's state live beside it: the file (RoomFile), the streams (RoomEventStreams),
// the run state (RoomRunTable), prompts and hand-offs (RoomTurnPrompt), playbook choice and texts
// (RoomPlaybook) and the arena's git and measuring steps (RoomArena).
//
// Saving: a change the caller asked for (create, update, delete, clear, post, a stop's notice, an arena's
// start and adoption) is kept only once spaces.json holds it; when the write fails the rooms stay as they
// were and the operation returns RoomError::unsaved (500). Changes nobody waits for (an agent's reply, an
// arena contender's result, the default room, the cleaning at load) stay in memory when their write fails,
// with a warning, and reach the file with the next save.
//
// Thread rule: every member may be called from any thread. One mutex guards the rooms (spaces.json is
// encoded and written after it is released, under the change order); no stream is fed and no callback runs
// while it is held (apart from a new stream's first snapshot, queued before anyone can read the stream). A
// second mutex orders the changes of the rooms from their start to their write, so that a change that could
// not be written is dropped without touching another; it is taken before the first and never held while
// calling out. The streams themselves are RoomEventStreams, with a lock of their own taken after this one.
// Run state (slots, writer, queue, live states, generations), one RoomRunTable record per room, lives in
// memory under the same mutex. Every user message and every stop opens a new generation; anything of an
// older one is dropped.
// Lock order: the change order, this engine, then the configuration store or the streams. The destructor
// ends every open stream and joins the keep-alive thread, and stops and joins the arena finishers (a
// contender's measuring and verify command). Nothing here throws.
#include "core/adapters/AgentTurnEvent.hpp"
#include "core/models/AgentKind.hpp"
#include "core/models/AgentProfile.hpp"
#include "core/models/PylonLogEntry.hpp"
#include "core/models/PylonSession.hpp"
#include "core/models/SpaceRoom.hpp"
#include "core/spaces/RoomEventStreams.hpp"
#include "core/spaces/RoomFile.hpp"
#include "core/spaces/RoomOutcome.hpp"
#include "core/spaces/RoomRunTable.hpp"
#include "core/spaces/SpacePlaybookKind.hpp"
#include "core/spaces/SpaceWorkspaceGit.hpp"
#include "core/storage/SpaceIsolation.hpp"
#include "platform/Dates.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Json.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace zerva {

class AgentExecutionCoordinator;
class ConfigStore;
class SSEChunkStream; // the router's chunk queue; the engine only hands streams out

// One room as the room list shows it: the room without its messages (nor its arena), their count and the
// newest one's text, and its run state.
struct SpaceRoomListing {
    SpaceRoom head;
    size_t messageCount = 0;
    std::string lastMessage;
    size_t liveCount = 0;
    bool isRunning = false;
};

class SpaceOrchestrator {
public:
    static constexpr const char* kFileName = RoomFile::kFileName;
    static constexpr const char* kDefaultRoomName = "新建协作空间";
    static constexpr const char* kStarterRoomName = "全能 AI 协作空间";
    static constexpr std::chrono::milliseconds kDefaultKeepAliveInterval =
        RoomEventStreams::kDefaultKeepAliveInterval;
    // How far a stream's reader may fall behind (frames waiting for it) before its stream is ended.
    static constexpr size_t kDefaultStreamBacklogBytes = RoomEventStreams::kDefaultBacklogBytes;
    // A spaces.json this large takes long enough to decode that the engine is made without waiting for it.
    static constexpr int64_t kBackgroundLoadBytes = 4 << 20;

    struct PostedMessage {
        SpaceRoom room;
        SpaceMessage message;
        std::vector<std::string> targetAgentIDs; // the agents the message was dispatched to
    };

    struct PlaybookResult {
        SpaceRoom room;                     // as it is after the post or the arena start
        std::optional<SpaceArenaRun> arena; // the arena contest only
    };

    // What parseMentionedAgentIDs found.
    struct Mentions {
        bool mentionsAll = false;
        std::vector<std::string> agentIDs; // in order of first mention
        bool operator==(const Mentions&) const = default;
    };

    // `baseDirectory` absent: the data root. `configStore` supplies the agents of snapshots and the default
    // room (none when null). Loads spaces.json, one of kBackgroundLoadBytes or more on a thread of its own
    // while the constructor returns (every call that reads the rooms waits until they are loaded): an
    // undecodable file is copied to "spaces.json.bak.<unix seconds>" first and the engine starts without
    // rooms; while that copy cannot be made the file is never overwritten. Then it cleans agent replies that
    // echo the group prompt and makes sure a room exists. No agent's isolated workspace is made before the
    // agent works in a room.
    SpaceOrchestrator(std::shared_ptr<ConfigStore> configStore,
                      std::shared_ptr<AgentExecutionCoordinator> coordinator,
                      std::optional<Path> baseDirectory = std::nullopt,
                      std::shared_ptr<FileSystem> fileSystem = makePosixFileSystem());
    ~SpaceOrchestrator();
    SpaceOrchestrator(const SpaceOrchestrator&) = delete;
    SpaceOrchestrator& operator=(const SpaceOrchestrator&) = delete;

    const Path& baseDirectory() const { return baseDirectory_; }
    const Path& fileURL() const { return file_.path(); }
    // Returns once spaces.json is loaded, as every call that reads the rooms does.
    void waitUntilLoaded() const;

    // Called after every change of a room, on the changing thread, with no lock held.
    void setOnRoomsChanged(std::function<void()> callback);
    // A warning about a damaged spaces.json raised before any callback was set goes to the first one set.
    void setOnLog(LogCallback callback);

    // Makes sure a room exists, then all rooms, newest change first; never empty.
    std::vector<SpaceRoom> listRooms();
    // What the room list shows of each room, in listRooms' order: no room's history is copied.
    std::vector<SpaceRoomListing> listRoomSummaries();
    // The most recently changed room; when there is none, a new "全能 AI 协作空间" with the first four
    // enabled agents (else "antigravity", "codex", "gpt"), no folder, hand-offs on and four hops.
    SpaceRoom ensureDefaultRoom();
    // Name trimmed ("新建协作空间" when blank), cwd trimmed and normalised, members without empty ids or
    // repeats, hop limit clamped to 1...50. Saved (else unsaved, and no room is made).
    RoomOutcome<SpaceRoom> createRoom(const std::string& name, const std::string& cwd,
                                      const std::vector<std::string>& memberAgentIDs, bool allowAgentHandoff,
                                      int64_t maxAutoHops);
    // unknownRoom for an id no room has.
    RoomOutcome<SpaceRoom> getRoom(const std::string& roomID) const;
    // Absent values leave a field as it is; a blank name is ignored, a blank cwd makes the room isolated.
    // Saved; sends a fresh snapshot to the room's streams. unknownRoom for an unknown id.
    RoomOutcome<SpaceRoom> updateRoom(const std::string& roomID, const std::optional<std::string>& name,
                                      const std::optional<std::string>& cwd,
                                      const std::optional<std::vector<std::string>>& memberAgentIDs,
                                      std::optional<bool> allowAgentHandoff,
                                      std::optional<int64_t> maxAutoHops);
    // Stops the room without a notice, removes it and ends its streams after their "room.idle" event.
    // unknownRoom for an unknown id; unsaved leaves the (stopped) room in place with its streams.
    RoomOutcome<RoomDone> deleteRoom(const std::string& roomID);
    // notPosted when the trimmed text is empty or the room is unknown. Else the user message is stored,
    // the room's previous generation abandoned (its turns interrupted) and every target dispatched:
    // explicit member ids, else the mentioned members, else all members. Returns once the turns have
    // started. unsaved: nothing is stored, abandoned or dispatched.
    RoomOutcome<PostedMessage> postUserMessage(const std::string& roomID, const std::string& text,
                                               const std::vector<std::string>& explicitTargetIDs);
    // Ends the room's generation, interrupts its turns (which then add nothing) and forgets its queue and
    // slots, for any id. With a notice, an existing room whose turns it stopped (running or queued) gets
    // the stop message ("message.added"), or unsaved when it could not be written (the stop itself holds);
    // a room where nothing ran gets none. "room.idle" is sent always.
    RoomOutcome<RoomDone> stopRoom(const std::string& roomID, bool emitSystemNotice);
    // Stops every room with work, all their notices in one write; returns how many.
    int stopAllRooms(bool emitSystemNotice);
    // stopRoom for each of the rooms, with all their notices in one write of spaces.json (what a shutdown
    // that stops every room wants); unsaved when they could not be written (the stops hold).
    RoomOutcome<RoomDone> stopRooms(const std::vector<std::string>& roomIDs, bool emitSystemNotice);
    // Stops without a notice, empties the history (arena and settings stay) and sends a fresh snapshot.
    // unknownRoom for an unknown id; unsaved keeps the history (the stop holds).
    RoomOutcome<SpaceRoom> clearRoom(const std::string& roomID);

    // The room's event stream in event-stream form: a "snapshot" event when the room exists, then every room
    // event, and ": keepalive" each keep-alive interval. It ends when the room is deleted or the orchestrator
    // goes away; when the reader cancels it, its subscriber is dropped. A reader that lets more than the
    // backlog limit of frames pile up gets, in their place, one {"type": "stream.closed", "room_id",
    // "reason": "slow_reader"} event and the end of its stream; the room and its other streams go on.
    std::shared_ptr<SSEChunkStream> subscribe(const std::string& roomID);
    // For streams subscribed afterwards (tests shorten them).
    void setKeepAliveInterval(std::chrono::milliseconds interval);
    void setStreamBacklogLimit(size_t bytes);
    // Subscribers registered for the room (a cancelled one stays until the keep-alive thread drops it).
    size_t subscriberCount(const std::string& roomID) const;
    bool keepAliveThreadRunning() const;

    // Oldest start first.
    std::vector<SpaceLiveAgentState> liveAgents(const std::string& roomID) const;
    // Newest start first per room; rooms without live agents are absent.
    std::map<std::string, std::vector<SpaceLiveAgentState>> allLiveAgentsByRoom() const;
    // An agent holds a slot (running, queued or about to take a hand-off) or the queue is not empty.
    bool isRoomRunning(const std::string& roomID) const;
    std::optional<std::string> activeWriterAgentID(const std::string& roomID) const;
    std::vector<std::string> queuedAgentIDs(const std::string& roomID) const;
    // Any room has a running, queued or pending turn, or an arena contender is still running or finishing.
    bool hasWork() const;
    // Entries of all run-state tables together (per-room records and stored turn snapshots); tests check
    // that deleted rooms and abandoned turns leave none behind.
    size_t runStateEntryCount() const;

    static Json roomSummaryJSON(const SpaceRoom& room, size_t liveCount, bool isRunning,
                                const std::vector<AgentProfile>& agents);
    // {"spaces": [...]} as JSON text, each room the bytes its roomSummaryJSON dumps to; the agents'
    // workspace map, the same in every room, is made and written once.
    static std::string roomListText(const std::vector<SpaceRoomListing>& rooms,
                                    const std::vector<AgentProfile>& agents);
    static Json roomDetailJSON(const SpaceRoom& room, const std::vector<SpaceLiveAgentState>& liveAgents,
                               bool isRunning, const std::vector<AgentProfile>& agents);
    static Json messageJSON(const SpaceMessage& message);
    static Json liveAgentJSON(const SpaceLiveAgentState& state);

    // ---- playbooks (SpaceOrchestratorPlaybooks.cpp) and arena contests (SpaceOrchestratorArena.cpp) ----
    // Chooses two agents (the room's enabled members when at least two, else every enabled agent; the
    // wanted ones when they are in that pool) and posts the task, or a template addressed to the first
    // agent, or starts an arena contest of the two. Refusals ("SpacePlaybook", 400): 1 empty task, 2
    // unknown room, 3 no agent, 4 an arena without a second agent; and the post's errors, or unsaved for
    // an arena whose start could not be written (its contenders do not start; its lanes stay). Returns once
    // the post or the start is done; blocks for the arena's lane creation (git).
    RoomOutcome<PlaybookResult> runPlaybook(const std::string& roomID, SpacePlaybookKind playbook,
                                            const std::string& prompt,
                                            const std::optional<std::string>& agentAID,
                                            const std::optional<std::string>& agentBID,
                                            const std::string& verifyCommand);
    // Records the winner of the room's active arena; in a lane contest its lane is merged into the
    // repository first and the other lanes removed. {"ok", "winner_agent_id", "summary"}. Refusals
    // ("SpaceArena", 400): 1 no room or no active arena, 2 not a contender; a failed merge is the lane error
    // ("Worktree", 400, nothing changed); unsaved when the adoption could not be recorded (the merge is
    // done). Blocks for the git commands.
    RoomOutcome<Json> adoptArenaWinner(const std::string& roomID, const std::string& winnerAgentID);

    // ---- isolation (SpaceOrchestratorIsolation.cpp); stateless apart from the hidden-session registry ----
    // A session of a room turn, hidden from the gateway's session lists and search: in a room workspace,
    // an id or non-empty external id that begins with "space-" or is registered, a room title, or a first
    // user message that reads as a room prompt.
    static bool isHiddenSpaceSession(const PylonSession& session);
    // The same question for many sessions, with one look at the hidden-session registry.
    using HiddenSessionTest = SpaceIsolation::HiddenSessionTest;
    static bool isRegisteredHiddenSessionID(std::string_view sessionID);
    // Records the trimmed id in space_hidden_sessions.json of the data root. The result is a warning for
    // the caller's log when a damaged registry file had to be kept aside first, or when the file could not
    // be written (the id stays registered and is written with the next one).
    static std::optional<std::string> registerHiddenSessionID(std::string_view sessionID);
    // A room turn's title ("空间 · …") or group prompt, by its marker texts.
    static bool isSpaceSessionTitleOrPrompt(std::string_view text);
    // `homeDirectory` absent: the current user's (Paths::homeDirectory()).
    static bool isPylonSpaceWorkspace(std::string_view path,
                                      const std::optional<std::string>& homeDirectory = std::nullopt);
    // The agent's configuration folder by its kind; ".zerva/agents/<slug>" for the built-in and custom kinds.
    static std::string agentRootDirectory(const AgentProfile& agent,
                                          const std::optional<std::string>& homeDirectory = std::nullopt);
    static std::string pylonWorkspacePath(const AgentProfile& agent,
                                          const std::optional<std::string>& homeDirectory = std::nullopt);
    // Creates the folder and its README.md (never rewritten); failures are ignored. Returns the path.
    static std::string ensurePylonWorkspace(const AgentProfile& agent,
                                            const std::optional<std::string>& homeDirectory = std::nullopt);
    static std::map<std::string, std::string>
    ensureAllPylonWorkspaces(const std::vector<AgentProfile>& agents,
                             const std::optional<std::string>& homeDirectory = std::nullopt);
    // A reply that repeats the group prompt: a workspace marker plus an identity or structure marker.
    static bool containsLeakedSpacePrompt(std::string_view reply);
    // The reply trimmed; a leaked one is cut after the last instruction line, else after the last
    // "☤ Hermes", else emptied.
    static std::string sanitizeSpaceReply(std::string_view reply);

    // ---- mentions (SpaceOrchestratorMentions.cpp); stateless ----
    // Mentions of the candidates (by "@" and id, display name, kind or the kind's aliases) outside code
    // and quotes, the excluded id left out; "@all"-style mentions count only when `allowAll`.
    static Mentions parseMentionedAgentIDs(std::string_view text, const std::vector<AgentProfile>& candidates,
                                           const std::optional<std::string>& excludingSelfID, bool allowAll);
    // Byte range [first, second) of the token's first occurrence on word boundaries, or none.
    static std::optional<std::pair<size_t, size_t>> firstMentionRange(std::string_view token,
                                                                      std::string_view text);
    // The text without fenced blocks, inline code spans and quoted lines.
    static std::string stripNonMentionMarkdown(std::string_view text);

private:
    // Lets turn handlers outlive the engine: they enter through it and find it gone.
    struct Liveness {
        std::mutex mutex;
        std::condition_variable idle;
        SpaceOrchestrator* self = nullptr; // guarded by mutex
        int inFlight = 0;                  // guarded by mutex
    };
    // Measures a finished contender and runs its verify command, off the turn's thread so that the
    // coordinator's shutdown never waits for it; the destructor stops and joins it.
    struct ArenaFinisher {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    // One room turn's fixed values, from dispatch to completion.
    struct RoomTurn {
        std::string roomID;
        std::string roomName;
        std::string sessionID;
        AgentProfile agent;
        std::string effectiveCwd;
        bool isIsolatedPylon = false;
        SpaceMessage triggeredByMessage;
        std::string triggeredByName;
        int64_t hopDepth = 0;
        int64_t generation = 0;
    };
    struct TurnAccumulator;
    struct ArenaAccumulator;
    // One arena contender's fixed values, from its start to its finish.
    struct ArenaContender {
        std::string roomID;
        std::string arenaID;
        std::string sessionID;
        AgentProfile agent;
        std::string worktreePath;
        std::string verifyCommand;
    };
    using Reset = RoomRunTable::Reset;

    void dispatchAgent(const std::string& roomID, const AgentProfile& agent, const SpaceMessage& trigger,
                       const std::string& triggeredByName, int64_t hopDepth, int64_t generation,
                       const std::optional<std::string>& replacingReservation);
    void runAgentSession(const RoomTurn& turn, std::string prompt);
    void handleTurnEvent(const RoomTurn& turn, const std::shared_ptr<TurnAccumulator>& acc,
                         const AgentTurnEvent& event);
    void finishAgentTurn(const RoomTurn& turn, const std::string& content,
                         const std::optional<std::string>& reasoning, bool isError);
    // Decides an approval or answers a question of a room or arena turn (nobody waits at a phone for
    // them); false for any other event.
    bool answerUnattended(const AgentProfile& agent, const AgentTurnEvent& event);
    RoomOutcome<SpaceArenaRun> startArenaPK(const SpaceRoom& room, const std::string& prompt,
                                            const AgentProfile& agentA, const AgentProfile& agentB,
                                            const std::string& verifyCommand);
    void launchArenaContender(const std::string& roomID, const std::string& arenaID,
                              const AgentProfile& agent, const std::string& worktreePath,
                              const std::string& prompt, const std::string& verifyCommand);
    void finishArenaContender(const std::string& roomID, const std::string& arenaID,
                              const AgentProfile& agent, const std::string& worktreePath,
                              const std::string& verifyCommand, bool succeeded, const std::string& replyText,
                              std::stop_token stop);
    void handleArenaEvent(const ArenaContender& contender, const std::shared_ptr<ArenaAccumulator>& acc,
                          const AgentTurnEvent& event);
    // Runs `body` on the engine unless it is gone; the destructor waits for such calls to end.
    static void withLiveEngine(const std::weak_ptr<Liveness>& weak,
                               const std::function<void(SpaceOrchestrator&)>& body);
    // Runs `work` on a new finisher thread; joins the finishers that have ended.
    void startArenaFinisher(std::function<void(std::stop_token)> work);
    // Clears the room's slots, writer, queue, live states and snapshots; requires mutex_.
    Reset resetRunStateLocked(const std::string& roomID);
    // Drops every run-state entry of the room (deleted, or never existing); requires mutex_.
    void eraseRunStateLocked(const std::string& roomID);
    void interruptAll(const std::vector<std::string>& sessionIDs);
    bool isRoomRunningLocked(const std::string& roomID) const;
    std::vector<SpaceLiveAgentState> liveAgentsLocked(const std::string& roomID) const;
    bool isCurrentLocked(const RoomTurn& turn) const;
    void emitIdle(const std::string& roomID);
    void log(PylonLogEntry::Level level, const std::string& text);

    // Called with mutex_ held through `lock`, which it releases.
    void load(std::unique_lock<std::mutex>& lock);
    // Writes spaces.json (RoomFile) with the rooms as they are now, except that the room of `roomID` is
    // `room` (removed when none); takes mutex_ only to list them, so neither the encoding nor the disk holds
    // up readers. Requires changeMutex_, so no other change starts before the caller keeps or drops its own
    // and the stored rooms stay as they are while they are written. With a `roomID` every other room is as
    // the last write had it (so its kept text serves); without one, any room may have changed in memory.
    Status writeRooms(const std::optional<std::string>& roomID = std::nullopt,
                      const std::optional<SpaceRoom>& room = std::nullopt);
    // The same with several rooms replaced at once (a null room: removed) and stored rooms written with
    // one message appended (changed at its creation; they stay as they are in memory), in one write;
    // `othersAsWritten`: the other stored rooms have not changed since the last write.
    Status writeRooms(const std::map<std::string, const SpaceRoom*>& replaced,
                      const std::map<std::string, const SpaceMessage*>& appended, bool othersAsWritten);
    // Writes the rooms with `room` in place of the room of `roomID` (removed when none) and, once that is
    // on disk, stores it; `andThen` runs under the same hold of mutex_. Requires changeMutex_.
    Status commitRoom(const std::string& roomID, const std::optional<SpaceRoom>& room,
                      const std::function<void()>& andThen = {});
    // Applies `change` (under mutex_; it must not call out) to a copy of the room, writes the rooms with it
    // and stores it once that is on disk; the stored room, unknownRoom or unsaved. Takes changeMutex_.
    RoomOutcome<SpaceRoom> changeRoom(const std::string& roomID,
                                      const std::function<void(SpaceRoom&)>& change);
    // For the changes nobody waits for, already made in memory: a failed write is a warning, and the next
    // save writes them. Requires changeMutex_.
    void saveOrWarn();
    SpaceRoom makeRoom(const std::string& name, const std::string& cwd,
                       const std::vector<std::string>& memberAgentIDs, bool allowAgentHandoff,
                       int64_t maxAutoHops) const;
    std::optional<SpaceRoom> newestRoomLocked() const;
    void roomsChanged();
    // A warning line to onLog, or kept for the first callback set.
    void warn(const std::string& text);
    std::vector<AgentProfile> configuredAgents() const;
    // "data: <json>\n\n" of a snapshot of the room; requires mutex_.
    std::optional<std::string> snapshotFrameLocked(const std::string& roomID) const;
    void broadcastSnapshot(const std::string& roomID);
    void emitEvent(const std::string& roomID, const Json& event);
    void emitRaw(const std::string& roomID, const std::string& frame);

    std::shared_ptr<ConfigStore> configStore_;
    std::shared_ptr<AgentExecutionCoordinator> coordinator_;
    std::shared_ptr<FileSystem> fs_;
    Path baseDirectory_;
    RoomFile file_;

    std::mutex callbacksMutex_;
    std::function<void()> onRoomsChanged_;   // guarded by callbacksMutex_
    LogCallback onLog_;                      // guarded by callbacksMutex_
    std::optional<std::string> loadWarning_; // guarded by callbacksMutex_; delivered once

    std::mutex changeMutex_; // one change of the rooms at a time, from its start to its write
    mutable std::mutex mutex_;
    std::map<std::string, SpaceRoom> rooms_; // guarded by mutex_; changed only under changeMutex_ too
    uint64_t encodedGeneration_ = 0;         // guarded by mutex_

    RoomEventStreams streams_; // its own lock, taken after mutex_

    RoomRunTable runs_;                         // guarded by mutex_
    std::set<std::string> arenaSessionIDs_;     // contenders still running; interrupted by the destructor
    std::vector<ArenaFinisher> arenaFinishers_; // stopped and joined by the destructor

    std::shared_ptr<Liveness> liveness_;
    std::thread loader_; // loads spaces.json; joined by the destructor
};

} // namespace zerva
