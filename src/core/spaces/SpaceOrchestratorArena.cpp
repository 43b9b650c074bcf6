// Arena contests: two agents get the same task at once, each in a worktree lane of the room's repository
// (or, without one, in its isolated workspace); each turn runs straight through the coordinator, outside
// the room's dispatch, and posts its measured result into the room. Adoption merges the winner's lane and
// removes the others. The git and measuring steps are RoomArena's; here is what the engine keeps of them.
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/spaces/RoomArena.hpp"
#include "core/spaces/SpaceOrchestrator.hpp"
#include "core/storage/ConfigStore.hpp"
#include "platform/Random.hpp"

namespace zerva {
namespace {

constexpr const char* kArenaDomain = "SpaceArena";

RoomError arenaError(int code, std::string description) {
    return {kArenaDomain, code, std::move(description), 400};
}

} // namespace

struct SpaceOrchestrator::ArenaAccumulator {
    std::mutex lock;
    std::string text;     // guarded by lock
    bool settled = false; // guarded by lock
};

RoomOutcome<SpaceArenaRun> SpaceOrchestrator::startArenaPK(const SpaceRoom& room, const std::string& prompt,
                                                           const AgentProfile& agentA,
                                                           const AgentProfile& agentB,
                                                           const std::string& verifyCommand) {
    RoomArena::Started started =
        RoomArena::start(room, prompt, agentA, agentB, verifyCommand, configStore_, baseDirectory_);
    const SpaceArenaRun& run = started.run;
    RoomOutcome<SpaceRoom> stored = changeRoom(room.id, [&](SpaceRoom& changed) {
        changed.activeArena = run; // an earlier run's lanes stay on disk
        changed.messages.push_back(started.announcement);
        changed.updatedAt = Dates::now();
    });
    // Not written: no contender starts, and the new lanes stay on disk like an earlier run's.
    if (!stored && stored.error().isUnsaved()) return stored.error();
    broadcastSnapshot(room.id);
    roomsChanged();
    for (const SpaceArenaCandidate& candidate : run.candidates)
        launchArenaContender(room.id, run.id, candidate.agentID == agentA.id ? agentA : agentB,
                             candidate.worktreePath, prompt, verifyCommand);
    return run;
}

void SpaceOrchestrator::launchArenaContender(const std::string& roomID, const std::string& arenaID,
                                             const AgentProfile& agent, const std::string& worktreePath,
                                             const std::string& prompt, const std::string& verifyCommand) {
    if (!coordinator_) return; // a store without an executor keeps messages only
    const std::string sessionID = "space-arena-" + arenaID.substr(0, 8) + "-" + agent.id;
    if (auto warning = registerHiddenSessionID(sessionID)) warn(*warning);
    PylonSession session;
    session.id = sessionID;
    session.agentID = agent.id;
    session.title = "Arena · " + agent.displayName;
    session.cwd = worktreePath;
    session.model = agent.defaultModel;
    session.provider = agent.id;
    session.createdAt = session.updatedAt = Dates::now();
    session.revision = 1;
    session.generation = 1;
    auto acc = std::make_shared<ArenaAccumulator>();
    SafetyPolicy policy = configStore_ ? configStore_->current().safetyPolicy : SafetyPolicy();
    {
        std::lock_guard lock(mutex_);
        arenaSessionIDs_.insert(sessionID);
    }
    ArenaContender contender{roomID, arenaID, sessionID, agent, worktreePath, verifyCommand};
    std::weak_ptr<Liveness> weak = liveness_;
    coordinator_->runTurn(
        session, agent, prompt, {}, policy, {}, [weak, contender, acc](const AgentTurnEvent& event) {
            withLiveEngine(weak,
                           [&](SpaceOrchestrator& self) { self.handleArenaEvent(contender, acc, event); });
        });
}

void SpaceOrchestrator::handleArenaEvent(const ArenaContender& contender,
                                         const std::shared_ptr<ArenaAccumulator>& acc,
                                         const AgentTurnEvent& event) {
    std::optional<std::pair<bool, std::string>> finish; // succeeded, reply
    if (const auto* delta = event.as<AgentTurnEvent::TextDelta>()) {
        std::lock_guard lock(acc->lock);
        acc->text += delta->text;
    } else if (const auto* completed = event.as<AgentTurnEvent::Completed>()) {
        std::lock_guard lock(acc->lock);
        if (!acc->settled) {
            acc->settled = true;
            finish.emplace(true, !acc->text.empty() ? acc->text : completed->finalText.value_or(""));
        }
    } else if (const auto* failed = event.as<AgentTurnEvent::Failed>()) {
        std::lock_guard lock(acc->lock);
        if (!acc->settled) {
            acc->settled = true;
            finish.emplace(false, failed->message);
        }
    } else if (const auto* external = event.as<AgentTurnEvent::ExternalSessionID>()) {
        // The agent's own record of the turn stays out of the session lists, as a room turn's does.
        if (auto warning = registerHiddenSessionID(external->id)) warn(*warning);
    } else {
        answerUnattended(contender.agent, event); // a contender waits for nobody either
    }
    if (!finish) return;
    {
        std::lock_guard lock(mutex_);
        arenaSessionIDs_.erase(contender.sessionID);
    }
    startArenaFinisher([this, contender, finish = std::move(*finish)](std::stop_token stop) {
        finishArenaContender(contender.roomID, contender.arenaID, contender.agent, contender.worktreePath,
                             contender.verifyCommand, finish.first, finish.second, stop);
    });
}

void SpaceOrchestrator::finishArenaContender(const std::string& roomID, const std::string& arenaID,
                                             const AgentProfile& agent, const std::string& worktreePath,
                                             const std::string& verifyCommand, bool succeeded,
                                             const std::string& replyText, std::stop_token stop) {
    RoomArena::Measured measured =
        RoomArena::measure(agent, worktreePath, verifyCommand, succeeded, replyText, std::move(stop));

    std::unique_lock order(changeMutex_);
    {
        std::lock_guard lock(mutex_);
        auto it = rooms_.find(roomID);
        if (it == rooms_.end() || !it->second.activeArena || it->second.activeArena->id != arenaID)
            return; // the room is gone or a newer contest replaced this one
        SpaceRoom& room = it->second;
        for (SpaceArenaCandidate& candidate : room.activeArena->candidates) {
            if (candidate.agentID != agent.id) continue;
            candidate.status = succeeded ? "done" : "failed";
            candidate.summary = !measured.summary.empty() ? measured.summary
                                : succeeded               ? "已完成改动"
                                                          : "执行失败";
            candidate.diffStat = measured.diffStat;
            candidate.verifyExitCode = measured.verifyExitCode;
            candidate.verifyOutput = measured.verifyOutput;
            break;
        }
        room.messages.push_back(measured.message);
        room.updatedAt = Dates::now();
    }
    saveOrWarn(); // nobody waits for the result: it stays in memory when the disk refuses it
    order.unlock();
    broadcastSnapshot(roomID);
    roomsChanged();
}

void SpaceOrchestrator::startArenaFinisher(std::function<void(std::stop_token)> work) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::vector<ArenaFinisher> done;
    {
        std::lock_guard lock(mutex_);
        for (auto it = arenaFinishers_.begin(); it != arenaFinishers_.end();)
            if (it->ended->load()) {
                done.push_back(std::move(*it));
                it = arenaFinishers_.erase(it);
            } else {
                ++it;
            }
        arenaFinishers_.push_back({std::jthread([work = std::move(work), ended](std::stop_token stop) {
                                       work(stop);
                                       ended->store(true); // its last step: joining it now is immediate
                                   }),
                                   ended});
    }
    done.clear(); // joined outside the lock
}

RoomOutcome<Json> SpaceOrchestrator::adoptArenaWinner(const std::string& roomID,
                                                      const std::string& winnerAgentID) {
    std::optional<SpaceArenaRun> run;
    {
        std::lock_guard lock(mutex_);
        if (auto it = rooms_.find(roomID); it != rooms_.end()) run = it->second.activeArena;
    }
    if (!run) return arenaError(1, "当前空间没有待采纳的 Arena PK 结果");
    auto winner = std::find_if(run->candidates.begin(), run->candidates.end(),
                               [&](const SpaceArenaCandidate& c) { return c.agentID == winnerAgentID; });
    if (winner == run->candidates.end()) return arenaError(2, "未找到对应的候选方案");

    RoomOutcome<std::string> adopted = RoomArena::adopt(*run, *winner, configStore_);
    if (!adopted) return adopted.error();
    const std::string summary = *adopted;

    SpaceMessage adoption = RoomArena::systemMessage("Arena 采纳", "✅ " + summary);
    RoomOutcome<SpaceRoom> stored = changeRoom(roomID, [&](SpaceRoom& room) {
        if (room.activeArena) room.activeArena->adoptedAgentID = winner->agentID;
        room.messages.push_back(adoption);
        room.updatedAt = Dates::now();
    });
    if (!stored && stored.error().isUnsaved()) return stored.error();
    broadcastSnapshot(roomID);
    roomsChanged();
    return Json{{"ok", true}, {"winner_agent_id", winner->agentID}, {"summary", summary}};
}

} // namespace zerva
