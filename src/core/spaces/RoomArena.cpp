/*
 * Runs a contest between two agents on one prompt, from separate work folders to a merged winner.
 * start gives each contender a git lane, or a plain workspace when no lane can be had, and returns
 * the run record with an announcement. measure turns one contender's finished reply into a message
 * plus its diff and verify result. adopt takes the stored run and the chosen candidate and merges
 * that lane. Nothing is kept here between the calls: an empty repoPath or branch in the records is
 * what tells adopt that there is nothing to merge.
 */
#include "core/spaces/RoomArena.hpp"

#include "core/adapters/LightweightTerminalManager.hpp"
#include "core/router/WorkspaceFolderRule.hpp"
#include "core/router/WorkspacePathPolicy.hpp"
#include "core/spaces/SpaceOrchestrator.hpp"
#include "core/spaces/SpaceWorkspaceGit.hpp"
#include "core/spaces/WorktreeManager.hpp"
#include "core/storage/ConfigStore.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

namespace zerva {
namespace {

// Verify output is bounded twice: the shell runner gets the byte cap and the time limit, then
// measure keeps only the first 600 characters of the chosen stream. The character limits count
// graphemes, so a cut never splits a visible character.
constexpr double kVerifyTimeoutSeconds = 90;
constexpr int64_t kVerifyMaxOutputBytes = 48000;
constexpr size_t kVerifyOutputChars = 600;
constexpr size_t kSummaryChars = 900;
constexpr size_t kDiffChars = 400;

// Each candidate starts as "running". An empty `branch` marks a contender that works outside a
// lane, and adopt relies on that.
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

// Whether the lane routes' folder rule lets git act in the room's folder: lanes are made and merged
// there, so a folder those routes refuse (~/.ssh, the data folder, outside the workspaces) gets none.
bool folderRuleAllows(const std::shared_ptr<ConfigStore>& configStore, const std::string& folder) {
    // Without a config store there are no configured workspaces to consult, so the current user's
    // general path policy decides instead.
    if (configStore) return WorkspaceFolderRule(configStore).allowedFolder(folder).has_value();
    return WorkspacePathPolicy::forCurrentUser({}).isAllowedLocalFilePath(folder, false, false);
}

} // namespace

SpaceMessage RoomArena::systemMessage(std::string senderName, std::string content) {
    SpaceMessage message;
    message.id = Uuid::makeLower();
    message.senderType = SpaceMessage::SenderType::system;
    message.senderID = "arena";
    message.senderName = std::move(senderName);
    message.content = std::move(content);
    message.createdAt = Dates::now();
    return message;
}

RoomArena::Started RoomArena::start(const SpaceRoom& room, const std::string& prompt,
                                    const AgentProfile& agentA, const AgentProfile& agentB,
                                    const std::string& verifyCommand,
                                    const std::shared_ptr<ConfigStore>& configStore, const Path& dataRoot) {
    const std::string repoPath = Text::trim(SessionStore::expandTilde(room.cwd));
    // The order matters: the folder rule is asked before the snapshot, so git is never started in
    // a folder the rule refuses. A folder without a snapshot gets no lanes.
    const bool useLanes = !repoPath.empty() && folderRuleAllows(configStore, repoPath) &&
                          SpaceWorkspaceGit::snapshot(repoPath).has_value();

    SpaceArenaRun run;
    run.id = Uuid::makeLower();
    run.prompt = prompt;
    // Stored only when lanes are in use; adopt reads an empty path as a contest without a
    // repository and skips the merge.
    run.repoPath = useLanes ? repoPath : std::string();
    run.verifyCommand = verifyCommand;
    run.createdAt = Dates::now();
    // The distinct prefixes keep the two lane names apart even when both contenders are the same
    // agent.
    const std::pair<const AgentProfile*, const char*> contenders[] = {{&agentA, "arena-a-"},
                                                                      {&agentB, "arena-b-"}};
    for (const auto& [agent, prefix] : contenders) {
        // Decided per contender: if only one lane can be made, the other contender still falls
        // back to its own workspace and the contest goes on, with repoPath set but that
        // candidate's branch empty.
        std::optional<SpaceArenaCandidate> candidate;
        if (useLanes) {
            // The lane's folder and branch come from git's own answer, never from a client.
            auto lane = WorktreeManager::createWorktree(repoPath, prefix + agent->id, std::nullopt,
                                                        dataRoot.string());
            if (lane)
                candidate = candidateFor(*agent, lane->path, lane->branch, "正在独立 Worktree 车道并行施工…");
        }
        if (!candidate) // no repository, or the lane could not be made
            candidate = candidateFor(*agent, SpaceOrchestrator::ensurePylonWorkspace(*agent), "",
                                     "正在隔离工作区并行作答…");
        run.candidates.push_back(std::move(*candidate));
    }

    SpaceMessage announcement = systemMessage(
        "Arena PK", "已为 **" + agentA.displayName + "** 与 **" + agentB.displayName + "** 开启并行隔离赛道" +
                        (useLanes ? "（独立 Git Worktree）" : "") + "：\n> " + prompt);
    return {std::move(run), std::move(announcement)};
}

RoomArena::Measured RoomArena::measure(const AgentProfile& agent, const std::string& worktreePath,
                                       const std::string& verifyCommand, bool succeeded,
                                       const std::string& replyText, std::stop_token stop) {
    // Measured before the verify command can touch the folder.
    std::string diffStat;
    // No snapshot, as in a folder without a repository, leaves the diff empty and the message then
    // has no diff block.
    if (auto snapshot = SpaceWorkspaceGit::snapshot(worktreePath)) diffStat = snapshot->diffStat;
    // Stays empty when no verify command ran, either because none was given or because the agent
    // failed; that is distinct from exit code 0.
    std::optional<int32_t> exitCode;
    std::string verifyOutput;
    if (succeeded && !verifyCommand.empty()) {
        // The shell runner owns the child's process group, output caps and time limit.
        const auto result = LightweightTerminalManager::runShellCommand(
            verifyCommand, worktreePath, kVerifyTimeoutSeconds, kVerifyMaxOutputBytes, stop);
        exitCode = result.exitCode;
        // A failing command shows its standard error, where the reason usually is, unless that is
        // empty. A passing one shows standard output, even if it also printed warnings.
        const std::string& shown =
            result.exitCode != 0 && !result.stderrText.empty() ? result.stderrText : result.stdoutText;
        verifyOutput = Text::graphemePrefix(shown, kVerifyOutputChars);
    }
    const std::string summary = Text::graphemePrefix(Text::trim(replyText), kSummaryChars);

    Measured measured;
    SpaceMessage& result = measured.message;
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
    // Only the message gets the diff shortened to 400 characters; measured.diffStat below keeps
    // the full text.
    if (!diffStat.empty())
        result.content += "\n```diff\n" + Text::graphemePrefix(diffStat, kDiffChars) + "\n```";
    result.createdAt = Dates::now();
    // Reflects the agent's own run alone: a reply whose verify command exits 1 is still not an
    // error message, it only carries the failed-verify line.
    result.isError = !succeeded;
    measured.summary = summary;
    measured.diffStat = diffStat;
    measured.verifyExitCode = exitCode;
    measured.verifyOutput = verifyOutput;
    return measured;
}

// With no repository or no lane for the winner, only the summary text is returned and git is not
// touched. A refused folder or a failed merge returns before the other contenders' lanes are
// removed, so their work survives for another attempt.
RoomOutcome<std::string> RoomArena::adopt(const SpaceArenaRun& run, const SpaceArenaCandidate& winner,
                                          const std::shared_ptr<ConfigStore>& configStore) {
    std::string summary = "已采纳 " + winner.displayName + " 的方案";
    if (!run.repoPath.empty() && !winner.branch.empty()) {
        // The stored folder is judged again: the rule (or the rooms file) may have changed since the start.
        if (!folderRuleAllows(configStore, run.repoPath))
            return RoomError{"Worktree", 403, "拒绝访问工作区外的路径", 400};
        // The lane folders are the ones the contest stored from git's answer at its start.
        auto merged =
            WorktreeManager::mergeAndCleanup(run.repoPath, winner.worktreePath,
                                             "feat(arena): adopt " + winner.displayName + " solution", true);
        if (!merged)
            return RoomError{"Worktree", static_cast<int>(merged.error().kind), merged.error().description(),
                             400};
        summary = "已合并 " + winner.displayName + "（分支 " + merged->mergedBranch + " → " +
                  merged->targetBranch + "）并清理对比赛道";
        // A lane git keeps (the other contender's uncommitted work, a lock) stays, and the summary says so.
        std::vector<std::string> kept;
        // Runs only after the merge succeeded. The winner is skipped because its lane already went
        // to mergeAndCleanup, and a candidate with an empty branch has no lane to remove. A
        // removal failure never fails the adoption, since the merge is already done; only
        // laneNotRemoved adds the folder to the summary.
        for (const SpaceArenaCandidate& other : run.candidates)
            if (other.agentID != winner.agentID && !other.branch.empty())
                if (auto removed = WorktreeManager::removeWorktree(run.repoPath, other.worktreePath, true);
                    !removed && removed.error().kind == WorktreeError::Kind::laneNotRemoved)
                    kept.push_back(other.worktreePath);
        if (!kept.empty()) summary += "（保留含未提交改动的车道：" + Text::join(kept, "、") + "）";
    }
    return summary;
}

} // namespace zerva
