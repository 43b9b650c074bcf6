// The goal verification loop at the end of a live-channel turn: the phone's verify command runs in the
// session's folder; a failure is fed back to the agent as a new prompt until it passes or the round limit
// is reached. Its only state is "_goal_round" in the options handed from one turn to the next.
#include "core/adapters/LightweightTerminalManager.hpp"
#include "core/net/ZeroKnowledgePushDispatcher.hpp"
#include "core/router/ZervaRouter.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/DecimalInteger.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <algorithm>

namespace zerva {
namespace {

// Runs the verify command of a finished turn and leads to one of three ends: a pass is stored in
// the session and pushed, a failure in the last round stops the loop, and an earlier failure
// starts a new turn with the output as its prompt. startWSPromptTurn has to receive the changed
// copy of the options, or the round would never advance. The socket is held weakly: without it the
// progress events are skipped, and a failed round cannot be followed by another.
constexpr double kVerifyTimeoutSeconds = 120;
constexpr int64_t kVerifyOutputCap = 48000;

std::optional<int64_t> integerOption(const ZervaRouter::TurnOptions& options, const char* key) {
    auto it = options.find(key);
    // A missing option and one that does not parse both give nullopt, so the callers' defaults
    // cover both.
    if (it == options.end()) return std::nullopt;
    return parseDecimalInteger(Text::trim(it->second));
}

} // namespace

int64_t ZervaRouter::goalRoundLimit(const TurnOptions& options) {
    // "10" becomes 6, "0" becomes 1, and a missing or unreadable value gives 3.
    return std::clamp<int64_t>(integerOption(options, "goal_max_rounds").value_or(3), 1, 6);
}

int64_t ZervaRouter::goalRound(const TurnOptions& options) {
    // The first turn carries no "_goal_round" and so counts as round 1.
    return integerOption(options, "_goal_round").value_or(1);
}

ZervaRouter::GoalVerificationOutcome ZervaRouter::runGoalVerification(const GoalTurnContext& turn) {
    auto commandIt = turn.options.find("goal_verify_command");
    const std::string command = commandIt == turn.options.end() ? "" : Text::trim(commandIt->second);
    if (command.empty()) return GoalVerificationOutcome::nothingToDo;
    // Remote agents work in a folder this machine cannot run the command in.
    if (turn.agent.activeRemoteTarget().transport != RemoteTargetProfile::TransportKind::local)
        return GoalVerificationOutcome::nothingToDo;

    const int64_t round = goalRound(turn.options), limit = goalRoundLimit(turn.options);
    const std::string roundText = std::to_string(round) + "/" + std::to_string(limit);
    // Ties the start event to its completion; the round number keeps the rounds apart.
    const std::string callID = "goal-verify-" + std::to_string(round);
    auto toSocket = [&](const std::string& type, const Json& payload) {
        // Locked anew for each event, so the sink is not kept alive while the command runs.
        if (auto sink = turn.sink.lock()) sendEvent(*sink, type, payload);
    };
    toSocket("tool.start", {{"session_id", turn.sessionID},
                            {"tool_call_id", callID},
                            {"name", "自动验收 #" + roundText + ": " + command}});

    // Blocks the calling thread until the command has ended or timed out.
    const LightweightTerminalManager::ExecResult result =
        LightweightTerminalManager::runShellCommand(command, turn.cwd, kVerifyTimeoutSeconds, kVerifyOutputCap);
    std::string output = result.stdoutText;
    if (!result.stderrText.empty()) output += "\n" + result.stderrText;
    output = Text::trim(output);
    const std::string exitText = std::to_string(result.exitCode);
    toSocket("tool.complete", {{"session_id", turn.sessionID},
                               {"tool_call_id", callID},
                               {"name", "自动验收 #" + roundText + " (exit " + exitText + ")"},
                               {"output", Text::graphemePrefix(output, 600)}});

    if (result.exitCode == 0) {
        const std::string message =
            "✅ 自动验收通过（第 " + std::to_string(round) + "/" + std::to_string(limit) + " 轮，`" + command + "` 返回 0）。";
        PylonMessage system;
        system.id = Uuid::makeLower();
        system.role = PylonMessage::Role::system;
        system.content = message;
        system.createdAt = now();
        sessionStore_->appendMessage(turn.sessionID, system, true);
        ZeroKnowledgePushAlert alert;
        alert.category = ZeroKnowledgePushAlert::Category::completed;
        alert.title = "✅ " + turn.agent.displayName + " 自动验收通过";
        alert.subtitle = lastPathComponent(turn.cwd);
        alert.body = message;
        dispatchPushAlert(std::move(alert), turn.agent.id, turn.sessionID);
        return GoalVerificationOutcome::passed;
    }
    // With a limit of 3, failures in rounds 1 and 2 go on and a failure in round 3 stops, so the
    // command runs at most three times.
    if (round >= limit) return GoalVerificationOutcome::notPassed;

    // The copy keeps the verify command and the limit, which is what makes the next turn verify
    // again.
    TurnOptions next = turn.options;
    next["_goal_round"] = std::to_string(round + 1);
    const std::string feedback = "[自动验收第 " + roundText + " 轮未通过 · exit " + exitText + "]\n验收命令：`" +
                                 command + "`\n失败输出摘要：\n```\n" + Text::graphemePrefix(output, 1800) +
                                 "\n```\n请分析以上错误并修复代码，完成后我将自动再次验收。";
    log(PylonLogEntry::Level::warning, "GoalLoop",
        "第 " + roundText + " 轮验收未通过，自动回喂给 " + turn.agent.displayName);
    // Taken as a strong reference to hand to the new turn. If the client has gone, no turn is
    // started and the round counts as not passed.
    std::shared_ptr<WebSocketClientSink> sink = turn.sink.lock();
    if (!sink) return GoalVerificationOutcome::notPassed;
    startWSPromptTurn(turn.sessionID, feedback, next, turn.targetID, sink);
    return GoalVerificationOutcome::fedBack;
}

} // namespace zerva
