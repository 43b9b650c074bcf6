// The chat page's agent choice, and the demonstration's idle, running and approval-waiting chat states
// for the screenshot set (held in memory only; nothing reaches the stores, the agents or the phones).
#include "app/viewmodel/ZervaViewModel.hpp"
#include "platform/Dates.hpp"

namespace zerva {

// Sets the chat's agent and stages its demonstration states. bootstrapPlaygroundDemo picks a
// session and saves its messages and the chat switch as a baseline; showPlaygroundDemoState then
// builds each state from that baseline, so the baseline has to be taken first. Each call sets the
// message list, texts, queue and pending requests anew, which lets states follow one another in
// any order.
void ZervaViewModel::choosePlaygroundAgent(const QString& agentID) {
    setPlaygroundAgentID(agentID);
}

void ZervaViewModel::bootstrapPlaygroundDemo() {
    // A session that is already open is kept; with no sessions at all nothing is opened, and
    // showPlaygroundDemoState then returns at once.
    if (!playgroundSessionID_ && !sessions_.empty()) {
        const PylonSession& session = sessions_.front();
        setPlaygroundAgentID(QString::fromStdString(session.agentID));
        setPlaygroundCwd(QString::fromStdString(session.cwd));
        setPlaygroundSessionID(session.id);
        setPlaygroundMessages(session.messages);
    }
    playgroundDemoMessages_ = playgroundMessages_;
    playgroundDemoChatShown_ = config_.enableBuiltInAgentAndChatUI;
}

namespace {
PylonMessage demoPrompt() {
    PylonMessage message;
    message.id = "demo-playground-followup";
    message.role = PylonMessage::Role::user;
    message.content = "再补一个断网恢复后的重连用例，并把退避上限做成可配置。";
    message.createdAt = Dates::now();
    return message;
}
} // namespace

void ZervaViewModel::showPlaygroundDemoState(const QString& state) {
    // Outside the demonstration this must do nothing, since the setters below would overwrite the
    // real chat's state.
    if (!isDemoSnapshot_ || !playgroundSessionID_) return;
    const std::string sessionID = *playgroundSessionID_;
    const bool running = state == QLatin1String("running");
    const bool approval = state == QLatin1String("approval");
    // An empty state restores the saved switch; any other one forces the chat to show. With a
    // saved value of false, "running" turns it on and the empty state turns it off again.
    if (const bool chatShown = state.isEmpty() ? playgroundDemoChatShown_ : true;
        config_.enableBuiltInAgentAndChatUI != chatShown) {
        ZervaConfig config = config_;
        config.enableBuiltInAgentAndChatUI = chatShown;
        setConfig(std::move(config));
    }

    // Starting from the saved messages keeps the follow-up prompt from piling up: going from
    // "running" to "approval" still shows it once.
    std::vector<PylonMessage> messages = playgroundDemoMessages_;
    if (running || approval) messages.push_back(demoPrompt());
    setPlaygroundMessages(std::move(messages));
    setPlaygroundError(std::nullopt);
    setIsPlaygroundRunning(running || approval);
    setPlaygroundReasoningText(running ? QStringLiteral("先确认退避参数从哪里读取：ReconnectManager 目前把上限写死在常量里，"
                                                        "需要经由配置注入，并保证旧配置缺省时仍为 20s。")
                                       : QString());
    setPlaygroundStreamingText(
        running ? QStringLiteral("好的，先把退避上限移到配置里：\n\n- 新增 `maxBackoffSeconds`，缺省 `20`\n"
                                 "- 断网恢复时重置代次与退避计数")
                : QString());
    std::map<std::string, std::vector<std::string>> queued;
    if (running) queued[sessionID] = {"更新 CHANGELOG 的重连说明", "跑一遍完整测试并汇总失败用例"};
    // Outside "running" the map is empty, which clears the prompts queued by an earlier state.
    setPlaygroundQueuedPrompts(std::move(queued));
    setPlaygroundInput(running ? QStringLiteral("顺便检查一下日志里的重连告警") : QString());

    std::vector<PlaygroundPendingApproval> approvals;
    std::vector<PlaygroundPendingQuestion> questions;
    if (approval) {
        const std::string agent = playgroundAgentID_.toStdString();
        approvals.push_back({"demo-approval", sessionID, agent, "Bash", "运行工作区测试并应用补丁",
                             "会改写工作区文件", "make test FILTER=reconnect\ngit apply reconnect-backoff.patch"});
        PlaygroundPendingQuestion question{"demo-question", sessionID, agent, "", "退避上限的缺省值用多少？",
                                           {}, false, true};
        question.options = {AgentPromptOption{"20", "20 秒", ""}, AgentPromptOption{"30", "30 秒", ""}};
        questions.push_back(std::move(question));
    }
    // Both lists are set in every state, so leaving "approval" removes its sample request and
    // question.
    setPlaygroundPendingApprovals(std::move(approvals));
    setPlaygroundPendingQuestions(std::move(questions));
}

} // namespace zerva
