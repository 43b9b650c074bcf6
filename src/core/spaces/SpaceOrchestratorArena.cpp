// Arena contests: two agents get the same task at once, each in a worktree lane of the room's repository
// (or, without one, in its isolated workspace); each turn runs straight through the coordinator, outside
// the room's dispatch, and posts its measured result into the room. Adoption merges the winner's lane and
// removes the others.
#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/adapters/LightweightTerminalManager.hpp"
#include "core/router/WorkspaceFolderRule.hpp"
#include "core/router/WorkspacePathPolicy.hpp"
#include "core/spaces/SpaceOrchestrator.hpp"
#include "core/spaces/WorktreeManager.hpp"
#include "core/storage/ConfigStore.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

namespace zerva {
namespace {

constexpr const char* kArenaDomain = "SpaceArena";
constexpr double kVerifyTimeoutSeconds = 90;
constexpr int64_t kVerifyMaxOutputBytes = 48000;
constexpr size_t kVerifyOutputChars = 600;
constexpr size_t kSummaryChars = 900;
constexpr size_t kDiffChars = 400;

SpaceMessage arenaSystemMessage(std::string senderName, std::string content) {
    SpaceMessage message;
    message.id = Uuid::makeLower();
    message.senderType = SpaceMessage::SenderType::system;
    message.senderID = "arena";
    message.senderName = std::move(senderName);
    message.content = std::move(content);
    message.createdAt = Dates::now();
    return message;
}

SpaceArenaCandidate candidateFor(const AgentProfile& agent, std::string folder, std::string branch,
                                 std::string summary) {
    SpaceArenaCandidate candidate;
    candidate.agentID = agent.id;
    candidate.displayName = agent.displayName;
    candidate.worktreePath = std::move(folder);
    candidate.branch = std::move(branch);
    candidate.status = "running";
    candidate.summary = std::move(summary);
    return candidate;
}

SpaceOperationError arenaError(int code, std::string description) {
    return {kArenaDomain, code, std::move(description)};
}

// Whether the lane routes' folder rule lets git act in the room's folder: lanes are made and merged
// there, so a folder those routes refuse (~/.ssh, the data folder, outside the workspaces) gets none.
bool folderRuleAllows(const std::shared_ptr<ConfigStore>& configStore, const std::string& folder) {
    if (configStore) return WorkspaceFolderRule(configStore).allowedFolder(folder).has_value();
    return WorkspacePathPolicy::forCurrentUser({}).isAllowedLocalFilePath(folder, false, false);
}

} // namespace

struct SpaceOrchestrator::ArenaAccumulator {
    std::mutex lock;
    std::string text;     // guarded by lock
    bool settled = false; // guarded by lock
};

SpaceArenaRun SpaceOrchestrator::startArenaPK(const SpaceRoom& room, const std::string& prompt,
                                              const AgentProfile& agentA, const AgentProfile& agentB,
                                              const std::string& verifyCommand) {
    const std::string repoPath = Text::trim(SessionStore::expandTilde(room.cwd));
    const bool useLanes = !repoPath.empty() && folderRuleAllows(configStore_, repoPath) &&
                          SpaceWorkspaceGit::snapshot(repoPath).has_value();

    SpaceArenaRun run;
    run.id = Uuid::makeLower();
    run.prompt = prompt;
    run.repoPath = useLanes ? repoPath : std::string();
    run.verifyCommand = verifyCommand;
    run.createdAt = Dates::now();
    const std::pair<const AgentProfile*, const char*> contenders[] = {{&agentA, "arena-a-"},
                                                                      {&agentB, "arena-b-"}};
    for (const auto& [agent, prefix] : contenders) {
        std::optional<SpaceArenaCandidate> candidate;
        if (useLanes) {
            // The lane's folder and branch come from git's own answer, never from a client.
            auto lane = WorktreeManager::createWorktree(repoPath, prefix + agent->id, std::nullopt,
                                                        baseDirectory_.string());
            if (lane)
                candidate = candidateFor(*agent, lane->path, lane->branch, "正在独立 Worktree 车道并行施工…");
        }
        if (!candidate) // no repository, or the lane could not be made
            candidate = candidateFor(*agent, ensurePylonWorkspace(*agent), "", "正在隔离工作区并行作答…");
        run.candidates.push_back(std::move(*candidate));
    }

    SpaceMessage announcement = arenaSystemMessage(
        "Arena PK", "已为 **" + agentA.displayName + "** 与 **" + agentB.displayName + "** 开启并行隔离赛道" +
                        (useLanes ? "（独立 Git Worktree）" : "") + "：\n> " + prompt);
    bool stored = false;
    {
        std::lock_guard lock(mutex_);
        if (auto it = rooms_.find(room.id); it != rooms_.end()) {
            it->second.activeArena = run; // an earlier run's lanes stay on disk
            it->second.messages.push_back(announcement);
            it->second.updatedAt = Dates::now();
            stored = true;
        }
    }
    if (stored) save();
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
    // Measured before the verify command can touch the folder.
    std::string diffStat;
    if (auto snapshot = SpaceWorkspaceGit::snapshot(worktreePath)) diffStat = snapshot->diffStat;
    std::optional<int32_t> exitCode;
    std::string verifyOutput;
    if (succeeded && !verifyCommand.empty()) {
        // The shell runner owns the child's process group, output caps and time limit.
        const auto result = LightweightTerminalManager::runShellCommand(
            verifyCommand, worktreePath, kVerifyTimeoutSeconds, kVerifyMaxOutputBytes, stop);
        exitCode = result.exitCode;
        const std::string& shown =
            result.exitCode != 0 && !result.stderrText.empty() ? result.stderrText : result.stdoutText;
        verifyOutput = Text::graphemePrefix(shown, kVerifyOutputChars);
    }
    const std::string summary = Text::graphemePrefix(Text::trim(replyText), kSummaryChars);

    SpaceMessage result;
    result.id = Uuid::makeLower();
    result.senderType = SpaceMessage::SenderType::agent;
    result.senderID = agent.id;
    result.senderName = agent.displayName + " · Arena";
    result.senderKind = agent.kind;
    result.model = agent.defaultModel;
    result.content = summary;
    if (exitCode)
        result.content += *exitCode == 0 ? std::string("\n验证通过 (`exit 0`)")
                                         : "\n验证未通过 (`exit " + std::to_string(*exitCode) + "`)";
    if (!diffStat.empty())
        result.content += "\n```diff\n" + Text::graphemePrefix(diffStat, kDiffChars) + "\n```";
    result.createdAt = Dates::now();
    result.isError = !succeeded;

    bool stored = false;
    {
        std::lock_guard lock(mutex_);
        auto it = rooms_.find(roomID);
        if (it == rooms_.end() || !it->second.activeArena || it->second.activeArena->id != arenaID)
            return; // the room is gone or a newer contest replaced this one
        SpaceRoom& room = it->second;
        for (SpaceArenaCandidate& candidate : room.activeArena->candidates) {
            if (candidate.agentID != agent.id) continue;
            candidate.status = succeeded ? "done" : "failed";
            candidate.summary = !summary.empty() ? summary : succeeded ? "已完成改动" : "执行失败";
            candidate.diffStat = diffStat;
            candidate.verifyExitCode = exitCode;
            candidate.verifyOutput = verifyOutput;
            break;
        }
        room.messages.push_back(result);
        room.updatedAt = Dates::now();
        stored = true;
    }
    if (stored) save();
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

SpaceOutcome<Json> SpaceOrchestrator::adoptArenaWinner(const std::string& roomID,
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

    std::string summary = "已采纳 " + winner->displayName + " 的方案";
    if (!run->repoPath.empty() && !winner->branch.empty()) {
        // The stored folder is judged again: the rule (or the rooms file) may have changed since the start.
        if (!folderRuleAllows(configStore_, run->repoPath))
            return SpaceOperationError{"Worktree", 403, "拒绝访问工作区外的路径"};
        // The lane folders are the ones the contest stored from git's answer at its start.
        auto merged =
            WorktreeManager::mergeAndCleanup(run->repoPath, winner->worktreePath,
                                             "feat(arena): adopt " + winner->displayName + " solution", true);
        if (!merged)
            return SpaceOperationError{"Worktree", static_cast<int>(merged.error().kind),
                                       merged.error().description()};
        summary = "已合并 " + winner->displayName + "（分支 " + merged->mergedBranch + " → " +
                  merged->targetBranch + "）并清理对比赛道";
        // A lane git keeps (the other contender's uncommitted work, a lock) stays, and the summary says so.
        std::vector<std::string> kept;
        for (const SpaceArenaCandidate& other : run->candidates)
            if (other.agentID != winner->agentID && !other.branch.empty())
                if (auto removed = WorktreeManager::removeWorktree(run->repoPath, other.worktreePath, true);
                    !removed && removed.error().kind == WorktreeError::Kind::laneNotRemoved)
                    kept.push_back(other.worktreePath);
        if (!kept.empty()) summary += "（保留含未提交改动的车道：" + Text::join(kept, "、") + "）";
    }

    SpaceMessage adoption = arenaSystemMessage("Arena 采纳", "✅ " + summary);
    bool stored = false;
    {
        std::lock_guard lock(mutex_);
        if (auto it = rooms_.find(roomID); it != rooms_.end()) {
            if (it->second.activeArena) it->second.activeArena->adoptedAgentID = winner->agentID;
            it->second.messages.push_back(adoption);
            it->second.updatedAt = Dates::now();
            stored = true;
        }
    }
    if (stored) save();
    broadcastSnapshot(roomID);
    roomsChanged();
    return Json{{"ok", true}, {"winner_agent_id", winner->agentID}, {"summary", summary}};
}

} // namespace zerva
