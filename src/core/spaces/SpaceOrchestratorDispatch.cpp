// Room turns: a user message opens a generation and dispatches its targets; each turn runs through the
// coordinator, feeds the room's live state and stream, and on completion stores its reply, hands off to at
// most two mentioned members and releases the writer queue. A stop ends the generation.
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/spaces/RoomTurnPrompt.hpp"
#include "core/spaces/SpaceOrchestrator.hpp"
#include "core/spaces/WorkspaceCheckpointManager.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <cctype>

namespace zerva {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Stored as the content of a successful reply that is blank after trimming, or after
// finishAgentTurn has sanitized it, so such a turn still leaves a readable message in the room.
constexpr const char* kEmptyReply = "（无输出内容）";
constexpr const char* kStopNotice = "已停止当前所有正在执行的 Agent";
// Least time between two broadcasts of one turn. Each broadcast carries the whole text so far, so
// a skipped delta loses nothing. With text deltas at 0, 20 and 70 ms, the first and third are
// sent, and the third includes the second's text.
constexpr auto kTextDeltaSpacing = std::chrono::milliseconds(60);
constexpr auto kReasoningDeltaSpacing = std::chrono::milliseconds(80);

// Six lower-case characters of a fresh UUID, which keep two ids apart when agent, generation and
// hop are the same. The cast to unsigned char is needed because tolower is undefined for negative
// char values.
std::string suffix() {
    std::string id = Uuid::make().substr(0, 6);
    for (char& c : id)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id;
}

std::map<std::string, AgentProfile> indexByID(const std::vector<AgentProfile>& agents) {
    std::map<std::string, AgentProfile> byID;
    for (const AgentProfile& agent : agents)
        byID.emplace(agent.id, agent); // the first of an id wins
    return byID;
}

// The room's enabled members; every enabled agent when none is left.
std::vector<AgentProfile> rosterOf(const SpaceRoom& room, const std::vector<AgentProfile>& agents) {
    // Keeps the order of memberAgentIDs and skips ids that are unknown or disabled. Members b, x,
    // a with x disabled give b, a; if x were the only member, the fallback below would return
    // every enabled agent in configuration order.
    const auto byID = indexByID(agents);
    std::vector<AgentProfile> roster;
    for (const std::string& id : room.memberAgentIDs)
        if (auto it = byID.find(id); it != byID.end() && it->second.enabled) roster.push_back(it->second);
    if (roster.empty())
        for (const AgentProfile& agent : agents)
            if (agent.enabled) roster.push_back(agent);
    return roster;
}

// Flattens the map by start time. The sort is stable, so agents with the same start time stay in
// the map's order, by agent id, and the list does not jump between two calls.
std::vector<SpaceLiveAgentState> sortedByStart(const std::map<std::string, SpaceLiveAgentState>& states,
                                               bool newestFirst) {
    std::vector<SpaceLiveAgentState> list;
    for (const auto& [id, state] : states)
        list.push_back(state);
    std::stable_sort(list.begin(), list.end(), [&](const auto& a, const auto& b) {
        return newestFirst ? a.startedAt > b.startedAt : a.startedAt < b.startedAt;
    });
    return list;
}

// Starts from an explicit array, so that a room without live agents is sent as an empty list and
// not as null.
Json liveListJSON(const std::vector<SpaceLiveAgentState>& states) {
    Json list = Json::array();
    for (const SpaceLiveAgentState& state : states)
        list.push_back(SpaceOrchestrator::liveAgentJSON(state));
    return list;
}

// The start time is taken afresh at each call. dispatchAgent builds a new state when a queued turn
// finally runs, so from then on startedAt tells when the work began, not when the waiting did.
SpaceLiveAgentState liveStateFor(const AgentProfile& agent, int64_t hopDepth, const std::string& trigger,
                                 SpaceAgentPhase phase) {
    SpaceLiveAgentState state;
    state.agentID = agent.id;
    state.displayName = agent.displayName;
    state.kind = agent.kind;
    state.model = agent.defaultModel;
    state.hopDepth = hopDepth;
    state.triggeredBy = trigger;
    state.phase = phase;
    state.startedAt = Dates::now();
    return state;
}

SpaceMessage systemMessage(std::string senderID, std::string senderName, std::string content) {
    SpaceMessage message;
    message.id = Uuid::makeLower();
    message.senderType = SpaceMessage::SenderType::system;
    message.senderID = std::move(senderID);
    message.senderName = std::move(senderName);
    message.content = std::move(content);
    message.createdAt = Dates::now();
    return message;
}

Json messageAdded(const std::string& roomID, const SpaceMessage& message) {
    return {
        {"type", "message.added"}, {"room_id", roomID}, {"message", SpaceOrchestrator::messageJSON(message)}};
}

} // namespace

// What one turn has streamed so far, shared between calls of its event callback. The first
// Completed or Failed sets settled and later ones are ignored. A lastBroadcastAt of min() means
// that nothing has been sent yet. Where both locks are needed, this one is taken before mutex_.
struct SpaceOrchestrator::TurnAccumulator {
    std::mutex lock;
    std::string text;                                                         // guarded by lock
    std::string reasoning;                                                    // guarded by lock
    SteadyClock::time_point lastBroadcastAt = SteadyClock::time_point::min(); // guarded by lock
    bool settled = false;                                                     // guarded by lock
};

// The callback is copied under its lock and called after the lock is released, so a callback that
// logs again or is being replaced cannot block on callbacksMutex_.
void SpaceOrchestrator::log(PylonLogEntry::Level level, const std::string& text) {
    LogCallback callback;
    {
        std::lock_guard lock(callbacksMutex_);
        callback = onLog_;
    }
    if (callback) callback(PylonLogEntry::make(level, "Space", text));
}

// Both callers release mutex_ first, because the events of an interrupted turn come back through
// handleTurnEvent, which takes that lock.
void SpaceOrchestrator::interruptAll(const std::vector<std::string>& sessionIDs) {
    if (!coordinator_) return;
    for (const std::string& id : sessionIDs)
        coordinator_->interrupt(id); // a reservation matches no run
}

// Reports the room idle without checking that it is; the caller must have established that first.
void SpaceOrchestrator::emitIdle(const std::string& roomID) {
    emitEvent(
        roomID,
        {{"type", "room.idle"}, {"room_id", roomID}, {"live_agents", Json::array()}, {"is_running", false}});
}

// The caller holds mutex_. The returned stale session ids are for interruptAll, to be passed on
// once the locks are released.
SpaceOrchestrator::Reset SpaceOrchestrator::resetRunStateLocked(const std::string& roomID) {
    return runs_.reset(roomID);
}

void SpaceOrchestrator::eraseRunStateLocked(const std::string& roomID) {
    runs_.erase(roomID); // a late turn of the room finds generation 0, which no turn has
}

size_t SpaceOrchestrator::runStateEntryCount() const {
    std::lock_guard lock(mutex_);
    return runs_.entryCount();
}

bool SpaceOrchestrator::isRoomRunningLocked(const std::string& roomID) const {
    return runs_.isRunning(roomID);
}

// The caller holds mutex_. Oldest start first; a room without run state gives an empty list.
std::vector<SpaceLiveAgentState> SpaceOrchestrator::liveAgentsLocked(const std::string& roomID) const {
    const RoomRun* run = runs_.find(roomID);
    return run ? sortedByStart(run->live, false) : std::vector<SpaceLiveAgentState>();
}

// The answer holds only while mutex_ is held. Code that releases the lock and later writes to the
// run state has to ask again, as handleTurnEvent does for each delta.
bool SpaceOrchestrator::isCurrentLocked(const RoomTurn& turn) const {
    return runs_.isCurrent(turn.roomID, turn.agent.id, turn.sessionID, turn.generation);
}

// ---- user messages ---------------------------------------------------------------------------------------

RoomOutcome<SpaceOrchestrator::PostedMessage>
SpaceOrchestrator::postUserMessage(const std::string& roomID, const std::string& text,
                                   const std::vector<std::string>& explicitTargetIDs) {
    // Text that is blank after trimming is refused before any lock is taken or any running turn is
    // disturbed.
    const std::string content = Text::trim(text);
    if (content.empty()) return RoomError::notPosted();
    const std::vector<AgentProfile> agents = configuredAgents(); // before the lock: lock order
    const auto byID = indexByID(agents);
    PostedMessage posted;
    std::vector<AgentProfile> targets;
    Reset reset;
    int64_t generation = 0;
    // The change order is taken before mutex_ and kept until commitRoom has returned, so no other
    // room change that respects it can fall between copying the room and storing the copy.
    std::unique_lock order(changeMutex_);
    {
        std::lock_guard lock(mutex_);
        auto it = rooms_.find(roomID);
        if (it == rooms_.end()) return RoomError::notPosted();
        posted.room = it->second; // the copy is changed, and stored once it is on disk
        SpaceRoom& room = posted.room;
        const std::vector<AgentProfile> members = rosterOf(room, agents);

        // Explicit targets count only if they are in the roster, and each only once, in the order
        // given. With members a and b, the targets b, b, z give just b.
        std::vector<std::string> ids;
        std::set<std::string> seen;
        for (const std::string& id : explicitTargetIDs) {
            bool member = std::any_of(members.begin(), members.end(),
                                      [&](const AgentProfile& agent) { return agent.id == id; });
            if (member && seen.insert(id).second) ids.push_back(id);
        }
        // Reached also when explicit targets were given but none was a member: the message is then
        // routed by its mentions and not refused. A mention of everyone, or no mention at all,
        // addresses the whole roster.
        if (ids.empty()) {
            Mentions mentions = parseMentionedAgentIDs(content, members, std::nullopt, true);
            if (mentions.mentionsAll || mentions.agentIDs.empty()) {
                for (const AgentProfile& member : members)
                    ids.push_back(member.id);
            } else {
                ids = mentions.agentIDs;
            }
        }
        for (const std::string& id : ids)
            if (auto agent = byID.find(id); agent != byID.end()) targets.push_back(agent->second);

        // The message records the ids finally chosen, not only those the user wrote, so a message
        // without mentions lists the whole roster as mentioned.
        SpaceMessage& message = posted.message;
        message.id = Uuid::makeLower();
        message.senderType = SpaceMessage::SenderType::user;
        message.senderID = "user";
        message.senderName = "你";
        message.content = content;
        message.mentionedAgentIDs = ids;
        message.createdAt = Dates::now();
        room.messages.push_back(message);
        room.updatedAt = message.createdAt;
        posted.targetAgentIDs = ids;
    }
    // The generation opens in the same hold as the message is stored: a turn of the old one finishing
    // meanwhile waits for the change order and then finds itself stale.
    Status written = commitRoom(roomID, posted.room, [&] {
        const std::vector<std::string>& ids = posted.targetAgentIDs;
        // Run state is replaced inside the commit step. The reset hands back the sessions of the
        // previous generation, which are interrupted further down once the locks are free.
        reset = resetRunStateLocked(roomID);
        RoomRun& run = runs_.at(roomID);
        run.dispatchCounts.clear();
        // Kept for the whole generation: dispatchAgent names these agents to each other as peers,
        // and finishAgentTurn passes them to the handoff filter.
        run.initialTargets = std::set<std::string>(ids.begin(), ids.end());
        run.handoffEdges.clear();
        // The increment is what makes every turn of the previous generation stale. The new value
        // goes into each dispatch below, so a dispatch overtaken by another message or a stop
        // finds a different number and gives up.
        generation = ++run.generation;
    });
    // After a failed write the call ends here: no turn is interrupted, no event is sent and nobody
    // is dispatched.
    if (!written) return RoomError::unsaved(written);
    // Released before the dispatches, because a turn that ends takes the change order itself in
    // finishAgentTurn.
    order.unlock();
    interruptAll(reset.stale);
    roomsChanged();
    emitEvent(roomID, messageAdded(roomID, posted.message));
    std::string names;
    for (const AgentProfile& agent : targets)
        names += (names.empty() ? "" : ", ") + agent.displayName;
    log(PylonLogEntry::Level::info, "[" + posted.room.name + "] 用户发送指令 -> " + names);
    if (!coordinator_) return posted; // a store without an executor keeps messages only
    // All targets start at hop 0. In a room with a working directory the first one dispatched
    // becomes the writer and the following ones queue behind it while it runs; without a directory
    // they all start at once.
    for (const AgentProfile& agent : targets)
        dispatchAgent(roomID, agent, posted.message, "用户", 0, generation, std::nullopt);
    return posted;
}

// ---- dispatch
// ----------------------------------------------------------------------------------------------

void SpaceOrchestrator::dispatchAgent(const std::string& roomID, const AgentProfile& agent,
                                      const SpaceMessage& trigger, const std::string& triggeredByName,
                                      int64_t hopDepth, int64_t generation,
                                      const std::optional<std::string>& replacingReservation) {
    // Room, agent, generation, hop and a random suffix, for example space-r1-a-3-0-1f2e9c for
    // agent a of room r1 in generation 3. The id is made before the decision and goes unused if
    // the turn is queued or dropped.
    const std::string sessionID = "space-" + roomID + "-" + agent.id + "-" + std::to_string(generation) +
                                  "-" + std::to_string(hopDepth) + "-" + suffix();
    // The outcome is settled in one hold of mutex_, so two dispatches cannot both take the same
    // slot or both become the writer. Git, prompt building and events follow after the lock is
    // released.
    enum class Decision { abort, queued, execute } decision = Decision::abort;
    SpaceLiveAgentState live;
    std::vector<SpaceLiveAgentState> allLive;
    RoomTurn turn;
    SpaceRoom room;
    std::vector<AgentProfile> roster, peers;
    {
        std::lock_guard lock(mutex_);
        auto it = rooms_.find(roomID);
        RoomRun& run = runs_.at(roomID);
        auto& slots = run.slots;
        auto slot = slots.find(agent.id);
        // The room is gone or the generation has moved on. A reservation made for this dispatch is
        // removed, but only if the slot still holds exactly that value; any other value belongs to
        // somebody else.
        if (it == rooms_.end() || run.generation != generation) {
            if (replacingReservation && slot != slots.end() && slot->second == *replacingReservation)
                slots.erase(slot);
        } else if (slot != slots.end() && (!replacingReservation || slot->second != *replacingReservation)) {
            // The agent already has a turn in this generation.
        } else {
            // Copied, since the prompt is built from it after the lock has been released.
            room = it->second;
            const std::string cwd = Text::trim(room.cwd);
            // Only a room with a non-blank working directory has a writer. While another agent
            // holds it, this turn waits; if the agent itself is named as writer, the turn goes
            // ahead.
            if (!cwd.empty() && run.writer && *run.writer != agent.id) {
                // A reservation that came with the call is kept when the turn has to wait, for
                // example one made for a handoff. The slot and the queue entry then carry the same
                // value, and the later dispatch from the queue is recognised as its owner.
                const std::string reservation = replacingReservation
                                                    ? *replacingReservation
                                                    : "queued-" + std::to_string(generation) + "-" +
                                                          std::to_string(hopDepth) + "-" + suffix();
                slots[agent.id] = reservation;
                live = liveStateFor(agent, hopDepth, triggeredByName, SpaceAgentPhase::queued);
                run.live[agent.id] = live;
                auto& queue = run.queue;
                // An agent waits at most once per generation.
                bool waiting = std::any_of(queue.begin(), queue.end(), [&](const QueuedAgentTurn& q) {
                    return q.agent.id == agent.id && q.generation == generation;
                });
                if (!waiting)
                    queue.push_back({agent, trigger, triggeredByName, hopDepth, generation, reservation});
                decision = Decision::queued;
            } else {
                const std::vector<AgentProfile> agents = configuredAgents(); // lock order allows it
                turn.isIsolatedPylon = cwd.empty();
                // Without a room directory the agent works in its own workspace. There is then no
                // shared directory to protect, so no writer is set, no git snapshot is taken and
                // no checkpoint is made.
                turn.effectiveCwd = cwd.empty() ? ensurePylonWorkspace(agent) : cwd;
                roster = rosterOf(room, agents);
                // Peers are the other agents addressed by the same user message, which run side by
                // side with this one. The list stays empty in a room with a directory, where turns
                // follow one another, and for handoffs.
                if (hopDepth == 0 && cwd.empty()) {
                    const auto& initial = run.initialTargets;
                    for (const AgentProfile& peer : roster)
                        if (peer.id != agent.id && initial.count(peer.id)) peers.push_back(peer);
                }
                // Counted when a turn really starts, not when it is queued, so a turn that waited
                // first counts once. The handoff filter reads these counts.
                ++run.dispatchCounts[agent.id];
                // The session id replaces any reservation. From here on the turn owns the slot,
                // and finishAgentTurn frees it only while this id is still in it.
                slots[agent.id] = sessionID;
                if (!cwd.empty()) run.writer = agent.id;
                live = liveStateFor(agent, hopDepth, triggeredByName, SpaceAgentPhase::writing);
                run.live[agent.id] = live;
                decision = Decision::execute;
            }
            // Read in the same hold as the change, so that the event shows the list that results
            // from exactly this decision.
            allLive = liveAgentsLocked(roomID);
        }
    }
    if (decision == Decision::abort) return;
    Json event = {{"type", decision == Decision::queued ? "agent.queued" : "agent.start"},
                  {"room_id", roomID},
                  {"agent", liveAgentJSON(live)},
                  {"live_agents", liveListJSON(allLive)}};
    // The queued turn ends its way here. finishAgentTurn takes it from the queue when the running
    // turn of the room completes, and dispatches it again with its reservation.
    if (decision == Decision::queued) {
        emitEvent(roomID, event);
        roomsChanged();
        return;
    }

    turn.roomID = roomID;
    turn.roomName = room.name;
    turn.sessionID = sessionID;
    turn.agent = agent;
    turn.triggeredByMessage = trigger;
    turn.triggeredByName = triggeredByName;
    turn.hopDepth = hopDepth;
    turn.generation = generation;
    // The snapshot serves twice: its summary goes into the prompt, and the snapshot itself is the
    // state before the turn against which finishAgentTurn compares. It is taken outside mutex_, so
    // other rooms do not wait for git.
    std::optional<std::string> gitSummary;
    if (!turn.isIsolatedPylon) {
        if (auto snapshot = SpaceWorkspaceGit::snapshot(turn.effectiveCwd)) {
            gitSummary = snapshot->promptContext();
            std::lock_guard lock(mutex_);
            // A stop or a new message since the decision has cleared the turn's snapshots already; one
            // stored now would never be taken.
            if (isCurrentLocked(turn)) runs_.at(turn.roomID).gitSnapshots[sessionID] = std::move(*snapshot);
        }
    }
    std::string prompt = RoomTurnPrompt::build(room, agent, roster, peers, turn.effectiveCwd,
                                               turn.isIsolatedPylon, gitSummary, triggeredByName, hopDepth);
    // Sent before the session starts, so that clients see agent.start before any delta or tool
    // event of the turn.
    emitEvent(roomID, event);
    roomsChanged();
    // Made before the agent can touch the directory, so the checkpoint holds the state from before
    // the turn. The trigger's text is cut to 80 graphemes, which does not split a composed
    // character.
    if (!turn.isIsolatedPylon)
        (void)WorkspaceCheckpointManager::createCheckpoint(
            turn.effectiveCwd, "Space · " + agent.displayName,
            Text::graphemePrefix(Text::trim(trigger.content), 80),
            false); // a failed checkpoint does not stop the turn
    runAgentSession(turn, std::move(prompt));
}

// ---- the turn
// ----------------------------------------------------------------------------------------------

void SpaceOrchestrator::runAgentSession(const RoomTurn& turn, std::string prompt) {
    // Owned by the event callback through the shared pointer, since this function may return long
    // before the last event arrives.
    auto acc = std::make_shared<TurnAccumulator>();
    // Registered before the run starts, so the session id is already marked as hidden when the
    // coordinator first uses it.
    if (auto warning = registerHiddenSessionID(turn.sessionID)) warn(*warning);
    PylonSession session;
    session.id = turn.sessionID;
    session.agentID = turn.agent.id;
    session.title = "空间 · " + turn.roomName;
    session.cwd = turn.effectiveCwd;
    session.model = turn.agent.defaultModel;
    session.provider = turn.agent.id;
    session.createdAt = session.updatedAt = Dates::now();
    session.revision = 1;
    session.generation = 1;
    // Read anew for each turn, so a changed policy applies from the next turn on. Without a config
    // store the default policy is used.
    SafetyPolicy policy = configStore_ ? configStore_->current().safetyPolicy : SafetyPolicy();
    std::weak_ptr<Liveness> weak = liveness_; // dispatch only happens with a coordinator
    // The callback captures copies of the turn and a weak reference to the engine's liveness,
    // because events can arrive after the caller's turn object, or the engine itself, is gone.
    coordinator_->runTurn(
        session, turn.agent, std::move(prompt), {}, policy, {},
        [weak, turn, acc](const AgentTurnEvent& event) {
            withLiveEngine(weak, [&](SpaceOrchestrator& self) { self.handleTurnEvent(turn, acc, event); });
        });
    // A stop or a new message between the dispatch decision and the start found no run to interrupt.
    bool current = false;
    {
        std::lock_guard lock(mutex_);
        current = isCurrentLocked(turn);
    }
    if (!current) coordinator_->interrupt(turn.sessionID);
}

// Returns true when the event was an approval or a question and is thereby dealt with, even if
// there is no coordinator to answer through. Room turns and arena contenders both use it, so that
// neither blocks on input nobody will give.
bool SpaceOrchestrator::answerUnattended(const AgentProfile& agent, const AgentTurnEvent& event) {
    if (const auto* approval = event.as<AgentTurnEvent::ApprovalRequest>()) {
        // No person waits in a room: the agent's own setting decides.
        if (coordinator_)
            coordinator_->resolveApproval(approval->id, agent.autoApprove,
                                          agent.autoApprove
                                              ? std::string("Space 协作模式自动允许")
                                              : std::string("Space 协作模式不支持手动审批，已拒绝"));
        return true;
    }
    // The question gets no chosen answers, only a text telling the agent to go ahead with its own
    // best proposal.
    if (const auto* question = event.as<AgentTurnEvent::QuestionPrompt>()) {
        if (coordinator_)
            coordinator_->resolveQuestion(
                question->id, {}, std::string("请在当前协作空间中直接给出你的最佳方案，无需等待额外交互。"));
        return true;
    }
    return false;
}

void SpaceOrchestrator::handleTurnEvent(const RoomTurn& turn, const std::shared_ptr<TurnAccumulator>& acc,
                                        const AgentTurnEvent& event) {
    {
        // This first check drops late events early, before they reach the accumulator or the
        // clients. The lock is released right after it, so the steps that change run state check
        // again for themselves.
        std::lock_guard lock(mutex_);
        if (!isCurrentLocked(turn)) return; // abandoned by a new message or a stop
    }
    const std::string& roomID = turn.roomID;
    if (const auto* external = event.as<AgentTurnEvent::ExternalSessionID>()) {
        if (auto warning = registerHiddenSessionID(external->id)) warn(*warning);
        return;
    }
    const bool isText = event.is<AgentTurnEvent::TextDelta>();
    if (isText || event.is<AgentTurnEvent::ReasoningDelta>()) {
        std::optional<std::string> broadcast;
        {
            std::lock_guard turnLock(acc->lock);
            // Text and reasoning go the same way but into separate buffers. Both share one
            // lastBroadcastAt, so a reasoning broadcast also delays the next text broadcast.
            std::string& whole = isText ? acc->text : acc->reasoning;
            whole += isText ? event.as<AgentTurnEvent::TextDelta>()->text
                            : event.as<AgentTurnEvent::ReasoningDelta>()->text;
            {
                std::lock_guard lock(mutex_); // turn lock, then engine lock
                auto& states = runs_.at(roomID).live;
                // A turn replaced since the check above must not add its text to its successor's.
                if (auto state = states.find(turn.agent.id); state != states.end() && isCurrentLocked(turn)) {
                    // The live text only ever holds a start of the whole: add what it lacks rather than
                    // copying the whole text again at every delta.
                    std::string& partial = isText ? state->second.partialText : state->second.partialReasoning;
                    // With "Hel" in the live text and "Hello" in the whole, append starts at
                    // offset 3 and adds "lo". Starting at the live text's size also brings in
                    // anything that was added to the whole without a delta, such as an image
                    // reference.
                    if (partial.size() <= whole.size())
                        partial.append(whole, partial.size());
                    else
                        partial = whole;
                }
            }
            const auto now = SteadyClock::now();
            const auto spacing = isText ? kTextDeltaSpacing : kReasoningDeltaSpacing;
            // The comparison with min() has to come first: subtracting min() from the current time
            // would overflow the clock's signed duration.
            if (acc->lastBroadcastAt == SteadyClock::time_point::min() ||
                now - acc->lastBroadcastAt >= spacing) {
                acc->lastBroadcastAt = now;
                // Copied under the turn lock and sent after it is released, so a slow receiver
                // does not hold up the lock.
                broadcast = whole;
            }
        }
        if (broadcast) {
            emitEvent(roomID, {{"type", isText ? "agent.delta" : "agent.reasoning"},
                               {"room_id", roomID},
                               {"agent_id", turn.agent.id},
                               {isText ? "text" : "reasoning", *broadcast}});
            roomsChanged();
        }
        return;
    }
    // Tool events are only passed on to the clients; neither the accumulator nor the room keeps
    // them.
    if (const auto* tool = event.as<AgentTurnEvent::ToolStart>()) {
        emitEvent(roomID, {{"type", "agent.tool"},
                           {"room_id", roomID},
                           {"agent_id", turn.agent.id},
                           {"tool", tool->name},
                           {"status", "running"}});
        return;
    }
    if (const auto* tool = event.as<AgentTurnEvent::ToolComplete>()) {
        emitEvent(roomID, {{"type", "agent.tool"},
                           {"room_id", roomID},
                           {"agent_id", turn.agent.id},
                           {"tool", tool->name},
                           {"status", "done"}});
        return;
    }
    if (answerUnattended(turn.agent, event)) return;
    // The reference is added to the reply text only. The live text picks it up with the next text
    // delta, and without one it appears first in the stored reply.
    if (const auto* media = event.as<AgentTurnEvent::MediaGenerated>()) {
        std::lock_guard turnLock(acc->lock);
        acc->text += "\n@image:<" + media->path + ">\n";
        return;
    }
    const auto* completed = event.as<AgentTurnEvent::Completed>();
    const auto* failed = event.as<AgentTurnEvent::Failed>();
    if (!completed && !failed) return; // resolutions and usage
    std::string text, reasoning;
    {
        // Settling and taking the texts happen in one hold. A second Completed or Failed returns
        // here, so one turn cannot store two replies.
        std::lock_guard turnLock(acc->lock);
        if (acc->settled) return;
        acc->settled = true;
        text = acc->text;
        reasoning = acc->reasoning;
    }
    // A failed turn stores the failure message as its content; text and reasoning streamed before
    // the failure are dropped.
    if (failed) {
        finishAgentTurn(turn, failed->message, std::nullopt, true);
        return;
    }
    // Streamed text has precedence, and finalText counts only when nothing was streamed. If "Hi"
    // was streamed and finalText is "Hello", the reply is "Hi"; without any stream it is "Hello".
    std::string reply = !text.empty() ? text : completed->finalText.value_or("");
    std::string content = Text::trim(reply);
    if (content.empty()) content = kEmptyReply;
    std::optional<std::string> keptReasoning;
    // Reasoning made up of white space counts as none. Otherwise it is kept as streamed, without
    // trimming.
    if (!Text::trim(reasoning).empty()) keptReasoning = reasoning;
    finishAgentTurn(turn, content, keptReasoning, false);
}

// ---- completion
// --------------------------------------------------------------------------------------------

void SpaceOrchestrator::finishAgentTurn(const RoomTurn& turn, const std::string& content,
                                        const std::optional<std::string>& reasoning, bool isError) {
    // Fetched before changeMutex_ and mutex_ are taken, as in postUserMessage.
    const std::vector<AgentProfile> agents = configuredAgents();
    const auto byID = indexByID(agents);
    const std::string& roomID = turn.roomID;
    std::optional<SpaceWorkspaceGit::Snapshot> before;
    {
        std::lock_guard lock(mutex_);
        if (RoomRun* run = runs_.find(roomID))
            if (auto it = run->gitSnapshots.find(turn.sessionID); it != run->gitSnapshots.end()) {
                // Moved out and erased, so the snapshot does not stay behind in the run state,
                // whether or not the turn proves stale further down.
                before = std::move(it->second);
                run->gitSnapshots.erase(it);
            }
    }
    std::optional<std::string> card;
    // The second snapshot runs git and is therefore taken before the locks. Failed turns and
    // isolated workspaces get no card. The earlier snapshot may be missing, in which case the
    // formatter receives an empty optional.
    if (!turn.isIsolatedPylon && !isError)
        if (auto after = SpaceWorkspaceGit::snapshot(turn.effectiveCwd))
            card =
                SpaceWorkspaceGit::formatDiffCard(turn.agent.displayName, turn.effectiveCwd, before, *after);

    SpaceMessage reply;
    std::optional<SpaceMessage> diffMessage, notice;
    std::vector<std::pair<AgentProfile, std::string>> handoffTargets;
    std::optional<QueuedAgentTurn> nextQueued;
    std::vector<SpaceLiveAgentState> remainingLive;
    bool running = false;
    // Held until the save below is done, so that room changes reach memory and disk in the same
    // order. The variables above collect what is sent or dispatched once both locks are free.
    std::unique_lock order(changeMutex_);
    {
        std::lock_guard lock(mutex_);
        RoomRun& run = runs_.at(roomID);
        auto& slots = run.slots;
        // Frees the slot, the live entry and the writer only if the slot still names this session.
        // If a newer turn of the same agent holds it, these entries are that turn's and must stay.
        if (auto slot = slots.find(turn.agent.id); slot != slots.end() && slot->second == turn.sessionID) {
            slots.erase(slot);
            run.live.erase(turn.agent.id);
            if (run.writer == turn.agent.id) run.writer.reset();
        }
        auto roomIt = rooms_.find(roomID);
        // Checked after the cleanup, so that even a turn with nothing left to report gives back
        // what it still held.
        if (roomIt == rooms_.end() || run.generation != turn.generation)
            return; // stale: nothing stored, nothing sent
        SpaceRoom& room = roomIt->second;

        // Sanitizing can leave nothing of a reply that was not blank before, hence the second test
        // for blank text. Error messages are stored as they came.
        std::string text = isError ? content : sanitizeSpaceReply(content);
        if (!isError && Text::trim(text).empty()) text = kEmptyReply;

        std::vector<std::string> chosen;
        // A turn may hand off while its hop is below the limit. With maxAutoHops 2, turns at hops
        // 0 and 1 can pass work on and a turn at hop 2 cannot. A failed turn hands off to nobody.
        if (!isError && room.allowAgentHandoff && turn.hopDepth < room.maxAutoHops) {
            Mentions mentions = parseMentionedAgentIDs(text, rosterOf(room, agents), turn.agent.id, false);
            // Every agent with a slot is a holder, whether it is running, queued or reserved. The
            // finishing agent's own slot was freed above, so this turn does not count among them.
            std::set<std::string> holders;
            for (const auto& [agent, slot] : slots)
                holders.insert(agent);
            auto& edges = run.handoffEdges;
            chosen =
                RoomTurnPrompt::filterHandoffTargets(mentions.agentIDs, turn.agent.id, turn.hopDepth, holders,
                                                     run.initialTargets, run.dispatchCounts, edges);
            // Each chosen handoff is remembered as an edge such as a->b. The edges last until the
            // next user message or stop clears them, and the filter sees them for later turns of
            // the generation.
            for (const std::string& id : chosen)
                edges.insert(turn.agent.id + "->" + id);
        }

        reply.id = Uuid::makeLower();
        reply.senderType = SpaceMessage::SenderType::agent;
        reply.senderID = turn.agent.id;
        reply.senderName = turn.agent.displayName;
        reply.senderKind = turn.agent.kind;
        reply.model = turn.agent.defaultModel;
        reply.content = text;
        reply.reasoning = reasoning;
        // Lists the agents chosen for a handoff, not everybody the text mentions.
        reply.mentionedAgentIDs = chosen;
        // A turn at hop 0 answers the user directly; only replies further down the chain name the
        // agent that called them.
        if (turn.hopDepth >= 1) reply.triggeredBySenderName = turn.triggeredByName;
        reply.triggeredByMessageID = turn.triggeredByMessage.id;
        reply.hopDepth = turn.hopDepth;
        reply.createdAt = Dates::now();
        reply.isError = isError;
        room.messages.push_back(reply);
        // Stored right after the reply and linked to it through triggeredByMessageID. An empty
        // card adds no message.
        if (card && !card->empty()) {
            SpaceMessage diff = systemMessage("git-diff", "工作区变更", *card);
            diff.triggeredBySenderName = turn.agent.displayName;
            diff.triggeredByMessageID = reply.id;
            diff.hopDepth = turn.hopDepth;
            room.messages.push_back(diff);
            diffMessage = std::move(diff);
        }

        std::string names;
        std::vector<std::string> targetIDs;
        for (const std::string& id : chosen) {
            auto agent = byID.find(id);
            if (agent == byID.end()) continue;
            std::string reservation = "pending-handoff-" + std::to_string(turn.generation) + "-" +
                                      std::to_string(turn.hopDepth + 1) + "-" + suffix();
            // The slot is reserved in the same hold in which the target was chosen. Another turn
            // finishing before the dispatch below sees the agent as a holder and cannot choose it
            // too. dispatchAgent later recognises its own reservation by this value.
            slots[id] = reservation;
            handoffTargets.emplace_back(agent->second, reservation);
            names += (names.empty() ? "@" : " @") + agent->second.displayName;
            targetIDs.push_back(id);
        }
        // Built from the targets that were really found in the configuration, so the notice names
        // only agents that have a reservation. Its hop is the one at which they will run.
        if (!handoffTargets.empty()) {
            SpaceMessage handoff =
                systemMessage("handoff", "协同调度",
                              turn.agent.displayName + " 指挥了 " + names + " 接力处理（第 " +
                                  std::to_string(turn.hopDepth + 1) + " 轮）");
            handoff.mentionedAgentIDs = targetIDs;
            handoff.triggeredBySenderName = turn.agent.displayName;
            handoff.triggeredByMessageID = reply.id;
            handoff.hopDepth = turn.hopDepth + 1;
            room.messages.push_back(handoff);
            notice = std::move(handoff);
        }

        // Takes the first waiting turn of this generation and drops the entries before it, which
        // belong to other generations. For a turn of generation 3, a queue with generations 2, 3,
        // 3 gives the second entry and keeps the third. Without a match nothing in the queue can
        // still run, and it is cleared.
        auto& queue = run.queue;
        auto next = std::find_if(queue.begin(), queue.end(),
                                 [&](const QueuedAgentTurn& q) { return q.generation == turn.generation; });
        if (next != queue.end()) {
            nextQueued = *next;
            queue.erase(queue.begin(), next + 1);
        } else {
            queue.clear();
        }
        room.updatedAt = Dates::now();
        // Read after the cleanup and the reservations but before the dispatches, so the next turn
        // may not yet show as writing in this list.
        remainingLive = liveAgentsLocked(roomID);
        running = isRoomRunningLocked(roomID);
    }
    saveOrWarn(); // nobody waits for the reply: it stays in memory when the disk refuses it
    order.unlock();
    roomsChanged();
    // Clients get the reply first, then the diff card, the completion and the handoff notice. The
    // agent.start events of the following turns come only after these.
    emitEvent(roomID, messageAdded(roomID, reply));
    if (diffMessage) emitEvent(roomID, messageAdded(roomID, *diffMessage));
    // Turns that are about to be dispatched count as running, so clients do not see the room go
    // idle between two turns of a chain.
    emitEvent(roomID, {{"type", "agent.complete"},
                       {"room_id", roomID},
                       {"agent_id", turn.agent.id},
                       {"live_agents", liveListJSON(remainingLive)},
                       {"is_running", running || !handoffTargets.empty() || nextQueued.has_value()}});
    if (notice) emitEvent(roomID, messageAdded(roomID, *notice));
    // The waiting turn goes before the handoffs. In a room with a directory it becomes the writer,
    // and the handoff targets queue behind it and behind whatever was still waiting. The entry's
    // own reservation is passed along, as dispatchAgent would otherwise find the slot taken and
    // drop the turn.
    if (nextQueued)
        dispatchAgent(roomID, nextQueued->agent, nextQueued->triggeredByMessage, nextQueued->triggeredByName,
                      nextQueued->hopDepth, nextQueued->generation, nextQueued->reservation);
    for (const auto& [agent, reservation] : handoffTargets)
        dispatchAgent(roomID, agent, reply, turn.agent.displayName, turn.hopDepth + 1, turn.generation,
                      reservation);
    // Asked again, since the dispatches above may have started turns, or given up because of a
    // stop or a new message.
    bool stillRunning = false;
    {
        std::lock_guard lock(mutex_);
        stillRunning = isRoomRunningLocked(roomID);
    }
    if (!stillRunning) emitIdle(roomID);
}

// ---- stopping and queries
// ----------------------------------------------------------------------------------

RoomOutcome<RoomDone> SpaceOrchestrator::stopRoom(const std::string& roomID, bool emitSystemNotice) {
    return stopRooms({roomID}, emitSystemNotice);
}

// Works in three steps: end the generations under mutex_, interrupt their sessions without a lock,
// then write and announce the notices. The first two do not depend on the third, so the outcome
// reports only whether the notices were saved.
RoomOutcome<RoomDone> SpaceOrchestrator::stopRooms(const std::vector<std::string>& roomIDs,
                                                   bool emitSystemNotice) {
    std::vector<std::string> stale;
    std::set<std::string> stopped; // rooms that had a turn running or waiting: only they get the notice
    {
        std::lock_guard lock(mutex_);
        for (const std::string& roomID : roomIDs) {
            RoomRun& run = runs_.at(roomID);
            // Has to be read before the reset below clears the run state; afterwards the room
            // would look idle and get no notice.
            if (!run.live.empty() || run.busy()) stopped.insert(roomID);
            // Makes turns and dispatches already under way stale, so their late events and replies
            // are dropped.
            ++run.generation;
            Reset reset = resetRunStateLocked(roomID);
            run.dispatchCounts.clear();
            run.initialTargets.clear();
            run.handoffEdges.clear();
            // Nothing is kept for an id that names no room, so stops of made-up ids cannot pile up entries.
            if (!rooms_.count(roomID)) eraseRunStateLocked(roomID);
            stale.insert(stale.end(), reset.stale.begin(), reset.stale.end());
        }
    }
    interruptAll(stale);
    std::map<std::string, SpaceMessage> notices;
    RoomOutcome<RoomDone> outcome = RoomDone{};
    if (emitSystemNotice) {
        // Taken only now, when the stops are already in force, and before mutex_, which is the
        // order used everywhere else here.
        std::lock_guard order(changeMutex_);
        {
            std::lock_guard lock(mutex_);
            // A room removed since the stop is left out.
            for (const std::string& roomID : stopped)
                if (rooms_.count(roomID))
                    notices.emplace(roomID, systemMessage("system", "系统", kStopNotice));
        }
        // Written as appended to the stored rooms and added once on disk: a copy of every room would cost
        // as much as the write when the rooms hold hundreds of MiB.
        std::map<std::string, const SpaceMessage*> appended;
        // The pointers refer to the messages inside notices, so that map must stay unchanged until
        // writeRooms has returned.
        for (const auto& [roomID, notice] : notices)
            appended.emplace(roomID, &notice);
        if (!appended.empty()) {
            if (Status written = writeRooms({}, appended, true); written) {
                std::lock_guard lock(mutex_);
                for (const auto& [roomID, notice] : notices) {
                    auto it =
                        rooms_.find(roomID); // always there: no room goes while the change order is held
                    if (it == rooms_.end()) continue;
                    it->second.messages.push_back(notice);
                    it->second.updatedAt = notice.createdAt;
                }
            } else {
                // Emptied so that the loop below does not announce messages that were not kept.
                notices.clear();
                outcome = RoomError::unsaved(written); // the stops hold; only their notices are not kept
            }
        }
    }
    for (const auto& [roomID, notice] : notices)
        emitEvent(roomID, messageAdded(roomID, notice));
    if (!notices.empty() || !stale.empty()) roomsChanged(); // a stop that changed nothing reports no change
    // Each requested room gets an idle event, even if it had nothing running, so a caller waiting
    // for the stop gets its answer.
    for (const std::string& roomID : roomIDs)
        emitIdle(roomID);
    return outcome;
}

// Collects the busy rooms first and releases mutex_, since stopRooms takes it itself. The result
// is the number of rooms found busy at that moment; a room that becomes busy afterwards is neither
// counted nor stopped.
int SpaceOrchestrator::stopAllRooms(bool emitSystemNotice) {
    std::set<std::string> busy;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [room, run] : runs_.all())
            if (!run.live.empty() || run.busy()) busy.insert(room);
    }
    // One write for all their notices; a notice that was not written leaves the stop in force.
    (void)stopRooms(std::vector<std::string>(busy.begin(), busy.end()), emitSystemNotice);
    return static_cast<int>(busy.size());
}

bool SpaceOrchestrator::hasWork() const {
    std::lock_guard lock(mutex_);
    // Finishers that have ended stay in the list until startArenaFinisher clears them out, so the
    // flag is tested and not whether the list is empty.
    const bool finishing = std::any_of(arenaFinishers_.begin(), arenaFinishers_.end(),
                                       [](const ArenaFinisher& finisher) { return !*finisher.ended; });
    const auto& runs = runs_.all();
    // Turns that run, wait or hold a live entry in any room count as work. Arena contests are not
    // in runs_ and are covered by their session ids and finishers.
    const bool turns = std::any_of(runs.begin(), runs.end(), [](const auto& entry) {
        return !entry.second.live.empty() || entry.second.busy();
    });
    return turns || !arenaSessionIDs_.empty() || finishing;
}

std::vector<SpaceLiveAgentState> SpaceOrchestrator::liveAgents(const std::string& roomID) const {
    std::lock_guard lock(mutex_);
    return liveAgentsLocked(roomID);
}

// Rooms without live agents are left out of the map. Within a room the newest start comes first,
// the reverse of liveAgents.
std::map<std::string, std::vector<SpaceLiveAgentState>> SpaceOrchestrator::allLiveAgentsByRoom() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::vector<SpaceLiveAgentState>> byRoom;
    for (const auto& [room, run] : runs_.all())
        if (!run.live.empty()) byRoom[room] = sortedByStart(run.live, true);
    return byRoom;
}

bool SpaceOrchestrator::isRoomRunning(const std::string& roomID) const {
    std::lock_guard lock(mutex_);
    return isRoomRunningLocked(roomID);
}

// Empty when the room has no run state, when nothing is writing, and for rooms without a working
// directory, whose turns do not set a writer.
std::optional<std::string> SpaceOrchestrator::activeWriterAgentID(const std::string& roomID) const {
    std::lock_guard lock(mutex_);
    const RoomRun* run = runs_.find(roomID);
    return run ? run->writer : std::nullopt;
}

// In queue order, so the first id belongs to the turn that finishAgentTurn considers first.
std::vector<std::string> SpaceOrchestrator::queuedAgentIDs(const std::string& roomID) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    if (const RoomRun* run = runs_.find(roomID))
        for (const QueuedAgentTurn& queued : run->queue)
            ids.push_back(queued.agent.id);
    return ids;
}

} // namespace zerva
