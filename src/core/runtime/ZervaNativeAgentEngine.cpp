/*
 * Runs one turn of the built-in agent as a loop between the model and its tools. The prompt,
 * compacted history and system text form a message list that grows with each step: the model's
 * reply is appended, then the result of each tool it asked for, and the whole list is sent again.
 * Risky calls wait for an answer given on another thread through the coordinator. Progress leaves
 * as events, and the turn ends with a completed or failed event, or with neither when it is
 * cancelled.
 */
#include "core/runtime/ZervaNativeAgentEngine.hpp"

#include "core/adapters/AgentExecutionCoordinator.hpp"
#include "core/runtime/SessionContextCompactor.hpp"
#include "core/runtime/ZervaNativeProviderClient.hpp"
#include "core/spaces/SpaceWorkspaceGit.hpp"
#include "core/storage/SessionStore.hpp"
#include "platform/DecimalInteger.hpp"
#include "platform/HttpClient.hpp"
#include "platform/Random.hpp"
#include "platform/Text.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace zerva::ZervaNativeAgentEngine {

namespace {

constexpr int kRecentMessages = 14;
constexpr int kMaxHistoryChars = 26000;
// Limits only what the tool's event shows; the model receives the output as the tool returned it.
constexpr size_t kShownToolOutput = 400;
const char* const kCancelled = "任务已取消";

struct Approval {
    bool approved = false;
    std::optional<std::string> message;
    bool endTurn = false; // the turn may not go on after the wait (see TurnRequest::awayFromSlot)
};

// The first resolution alone counts: a user's answer and the cancellation may race.
struct SettleBox {
    // Guards the two flags and the outcome, which the answering, cancelling and waiting threads
    // share.
    std::mutex mutex;
    std::condition_variable resumed;
    bool settled = false; // claimed by the first resolution
    bool ready = false;   // its approvalResolved has been emitted
    Approval outcome;
};

// Blocks until the request is approved, refused or cancelled. The box is shared because the
// coordinator holds `settle` and may call it after this function has returned.
Approval awaitKernelApproval(const TurnRequest& request, const NativeToolRiskAssessment& risk,
                             const std::string& rawInputJSON) {
    const std::string id = "native-appr-" + Uuid::makeLower();
    auto box = std::make_shared<SettleBox>();
    auto onEvent = request.onEvent;
    // Two flags because the event is sent between two locks. `settled` shuts out a second
    // resolution at once; `ready` lets the waiter go only after approvalResolved has been sent, so
    // the turn's next event cannot overtake it. Sending without the lock keeps a receiver that
    // calls back in here from deadlocking.
    auto settle = [box, id, onEvent](bool approved, const std::optional<std::string>& message) {
        {
            std::lock_guard lock(box->mutex);
            if (box->settled) return;
            box->settled = true;
            box->outcome = {approved, message};
        }
        onEvent(AgentTurnEvent::approvalResolved(id));
        {
            std::lock_guard lock(box->mutex);
            box->ready = true;
        }
        box->resumed.notify_all();
    };
    auto coordinator = request.coordinator;
    bool registered =
        coordinator->registerPendingApproval(id, request.session.id, request.agent.id, risk.toolName,
                                             risk.title, risk.reason, risk.summary, settle, request.run);
    // Registered first, so a stop that came earlier still finds the entry. The box is settled also when
    // the runner has already dropped the request (an interrupt drops pending entries before it cancels the
    // turn), so a cancelled turn never stays suspended here.
    std::stop_callback onStop(request.stop, [coordinator, id, settle] {
        // The second call does nothing if the first already settled the box. When the stop came
        // before this point, the callback runs right here, inside the constructor.
        coordinator->resolveApproval(id, false, std::string(kCancelled));
        settle(false, std::string(kCancelled));
    });
    // A request the coordinator did not take could never be answered, so it is refused at once and
    // the wait below returns immediately.
    if (registered)
        onEvent(AgentTurnEvent::ApprovalRequest{id, risk.toolName, risk.title, risk.reason, risk.summary,
                                                rawInputJSON});
    else
        settle(false, std::string(kCancelled));
    auto waitForAnswer = [&] {
        std::unique_lock lock(box->mutex);
        // The predicate also covers an answer that came before the wait began, whose notification
        // nobody heard.
        box->resumed.wait(lock, [&] { return box->ready; });
    };
    // Nobody may answer for a long time: other turns of the account must not wait for this one meanwhile.
    const bool goOn = request.awayFromSlot ? request.awayFromSlot(waitForAnswer) : (waitForAnswer(), true);
    std::lock_guard lock(box->mutex);
    Approval outcome = box->outcome;
    // Independent of the answer: an approved call can still come back with endTurn set, and the
    // caller must test that first.
    outcome.endTurn = !goOn;
    return outcome;
}

// Broken JSON and values such as a list or a number become an empty object, so the path check, the
// risk check and the tool can all rely on an object.
Json argumentObject(const std::string& argumentsJSON) {
    auto parsed = loose::parse(argumentsJSON);
    if (parsed && parsed->is_object()) return std::move(*parsed);
    return Json::object();
}

std::string setting(const std::map<std::string, std::string>& settings, const char* key) {
    auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
}

} // namespace

// Missing or unreadable values give 16, others are pulled into 4 to 32: "2" gives 4, "100" gives
// 32, "abc" gives 16.
int stepLimit(const std::map<std::string, std::string>& settings) {
    auto it = settings.find("max_steps");
    if (it == settings.end()) return 16;
    auto value = parseDecimalInteger(it->second);
    if (!value) return 16;
    return static_cast<int>(std::clamp<int64_t>(*value, 4, 32));
}

// The key "effort" takes precedence over "reasoning_effort" when both are set.
std::string reasoningEffort(const std::map<std::string, std::string>& settings) {
    if (auto it = settings.find("effort"); it != settings.end()) return it->second;
    if (auto it = settings.find("reasoning_effort"); it != settings.end()) return it->second;
    return "default";
}

std::string systemPrompt(bool supportsWorkspaces, const std::string& workspaceRoot,
                         const std::vector<ZervaMCPServerConfig>& mcpServers) {
    std::vector<std::string> paragraphs{
        "你是 PYLON 原生工程与协作智能体，运行在用户自己的 Mac 本机工作区中。",
        "可用工具覆盖工作区文件读写、精准 Patch、代码搜索、Git Diff/Status 与终端执行。",
        "修改文件前请先用 `read_file` 或 `search_code` 确认上下文，优先使用 `apply_patch` 做精确修改。",
        "当工具被用户拒绝时，不要强行重试危险命令，请向用户说明并给出替代建议。",
    };
    if (supportsWorkspaces) {
        paragraphs.push_back("当前工作区根目录：`" + workspaceRoot + "`");
        // Describes the repository as it is when the turn starts; the text is not renewed between
        // steps, so changes made by tools do not show in it.
        if (auto snapshot = SpaceWorkspaceGit::snapshot(workspaceRoot))
            paragraphs.push_back("当前 Git 状态：\n" + snapshot->promptContext());
    }
    std::vector<std::string> mounted;
    // A server that is switched off or has no cached tools is not announced to the model.
    for (const auto& server : mcpServers)
        if (server.enabled && !server.cachedTools.empty()) mounted.push_back(server.name);
    if (!mounted.empty())
        paragraphs.push_back("已挂载外部 MCP 工具服务：" + Text::join(mounted, "、") + "。");
    return Text::join(paragraphs, "\n\n");
}

std::vector<NativeConversationMessage> conversation(const std::string& systemPromptText,
                                                    const std::vector<PylonMessage>& history,
                                                    const std::string& prompt) {
    std::vector<NativeConversationMessage> messages{{NativeConversationRole::system, systemPromptText}};
    auto compacted = SessionContextCompactor::compact(history, kRecentMessages, kMaxHistoryChars);
    // The history may already end with the prompt being sent, and the model would then read it
    // twice. Only the last message is compared, ignoring outer whitespace, so an earlier identical
    // question stays.
    if (!compacted.empty() && compacted.back().role == NativeConversationRole::user &&
        Text::trim(compacted.back().content) == Text::trim(prompt))
        compacted.pop_back();
    for (auto& m : compacted)
        messages.push_back(std::move(m));
    messages.emplace_back(NativeConversationRole::user, prompt);
    return messages;
}

namespace {

// The steps of runTurn(); `emit` also notes whether the turn's final event has left.
void runSteps(const TurnRequest& request, const std::function<void(const AgentTurnEvent&)>& emit) {
    const AgentProfile& agent = request.agent;
    const auto& settings = agent.runtimeSettings;
    const std::stop_token& stop = request.stop;

    const auto provider = ZervaNativeProviderClient::resolveEndpointAndKey(agent);
    // The session's own model wins; the agent's default steps in when it is blank.
    std::string model = Text::trim(request.session.model);
    if (model.empty()) model = agent.defaultModel;
    // One canonical root serves the prompt, the risk check and the tools, so all of them judge
    // paths against the same directory. A session without a directory works in the home directory.
    const std::string root = ZervaNativeTools::canonicalPath(
        SessionStore::expandTilde(request.session.cwd.empty() ? "~" : request.session.cwd));
    const std::string effort = reasoningEffort(settings);
    const int limit = stepLimit(settings);
    const bool workspaces = agent.supportsWorkspaces;
    // Only the exact word "false" switches the approval off; a missing setting or any other value
    // keeps it on.
    const bool highRiskRequiresApproval = setting(settings, "high_risk_approval") != "false";

    const auto catalog = ZervaNativeTools::buildToolCatalog(workspaces ? request.mcpServers
                                                                       : std::vector<ZervaMCPServerConfig>{});
    std::vector<NativeConversationMessage> messages =
        conversation(systemPrompt(workspaces, root, request.mcpServers), request.history, request.prompt);
    std::string finalText;
    // Cancellation returns without a final event, here and at the later checks, and runTurn() adds
    // none either.
    if (stop.stop_requested()) return;

    std::shared_ptr<HttpClient> http = request.seams.http ? request.seams.http : makeCurlHttpClient();
    // Has no condition of its own: the loop is left by a reply without tool calls, a failure, a
    // stop or the step limit.
    for (int step = 0;; ++step) {
        NativeModelCall call;
        call.endpointURL = provider.endpoint;
        call.apiKey = provider.apiKey;
        call.model = model;
        // A copy, because the call is moved away below while the list must go on growing for the
        // next step.
        call.messages = messages;
        if (workspaces) call.tools = catalog.specs;
        call.reasoningEffort = effort;
        call.timeoutSeconds = request.timeoutSeconds;
        call.onReasoningDelta = [&](const std::string& f) { emit(AgentTurnEvent::reasoningDelta(f)); };
        call.onTextDelta = [&](const std::string& f) { emit(AgentTurnEvent::textDelta(f)); };
        NativeProviderOutcome outcome =
            ZervaNativeProviderClient::streamTurn(provider.preset, std::move(call), *http, stop);
        if (!outcome.ok()) {
            // A stop can surface as a failed request, which must not be reported as an error of
            // the provider.
            if (stop.stop_requested() || outcome.error->isCancelled()) return;
            emit(AgentTurnEvent::failed(outcome.error->description()));
            return;
        }
        ProviderTurnOutput& output = outcome.output;
        // Keeps the latest text that is not empty. If step 0 says something and calls a tool and
        // step 1 returns no text at all, completed still carries the words of step 0.
        if (!output.text.empty()) finalText = output.text;
        if (output.toolCalls.empty()) {
            emit(AgentTurnEvent::completed(Text::trim(finalText)));
            return;
        }
        // The reply must enter the list before the results that refer to its call ids. The tool
        // calls are copied, since the loop below still reads them from `output`.
        NativeConversationMessage assistant(NativeConversationRole::assistant, output.text, std::nullopt,
                                            std::nullopt, output.toolCalls);
        assistant.thinkingBlocks = std::move(output.thinkingBlocks);
        messages.push_back(std::move(assistant));

        // Calls run one after another in the model's order. Each path that goes on to the next
        // call first appends a tool message with the call's id, refusals included, because chat
        // services reject a conversation in which a call has no result.
        for (const auto& toolCall : output.toolCalls) {
            if (stop.stop_requested()) return;
            emit(AgentTurnEvent::toolStart(toolCall.id, toolCall.name));
            Json arguments = argumentObject(toolCall.argumentsJSON);
            auto target = catalog.mcpLookup.find(toolCall.name);
            // Null means the name is not in the lookup of MCP tools.
            const ZervaNativeTools::MCPToolTarget* mcpTarget =
                target == catalog.mcpLookup.end() ? nullptr : &target->second;
            // Checked before the risk, so the user is never asked to approve a call that would be
            // refused anyway. The model reads the refusal as the tool's result and can try another
            // path.
            if (auto refused = ZervaNativeTools::refusedPathArgument(arguments)) {
                emit(AgentTurnEvent::toolComplete(toolCall.id, toolCall.name, *refused));
                messages.emplace_back(NativeConversationRole::tool, *refused, toolCall.id, toolCall.name);
                continue;
            }
            auto risk = ZervaNativeTools::assessRisk(toolCall.name, arguments, root, mcpTarget,
                                                     agent.autoApprove, highRiskRequiresApproval);
            // No assessment means no approval is needed and the call goes straight to execution.
            if (risk) {
                Approval answer = request.coordinator
                                      ? awaitKernelApproval(request, *risk, toolCall.argumentsJSON)
                                      : Approval{false, std::string("无审批协调器可用，已拦截高风险操作")};
                // A wait an interrupt ended is a refusal like any other, so the call's card ends too; only a
                // turn the account would not take back (whose failure is told) ends without it.
                const bool cancelled = answer.endTurn && stop.stop_requested();
                if (answer.endTurn && !cancelled) return;
                // Cancellation outranks the answer, so a call approved just before the stop is
                // still not run.
                if (!answer.approved || cancelled) {
                    // The reason is the cancellation text, else the message that came with the
                    // answer, else the reason from the risk assessment.
                    std::string reason = cancelled ? std::string(kCancelled)
                                         : answer.message && !answer.message->empty() ? *answer.message
                                                                                      : risk->reason;
                    std::string refused = "用户拒绝执行此高风险操作：" + reason;
                    emit(AgentTurnEvent::toolComplete(toolCall.id, toolCall.name, refused));
                    // No tool message is needed here, as the conversation is not sent again.
                    if (cancelled) return;
                    messages.emplace_back(NativeConversationRole::tool, refused, toolCall.id, toolCall.name);
                    continue;
                }
            }
            auto result = ZervaNativeTools::execute(toolCall.name, arguments, root, catalog.mcpLookup, stop,
                                                    request.seams);
            // Must come before the append below, which moves the output away. The prefix is cut by
            // whole visible characters, so none is split.
            emit(AgentTurnEvent::toolComplete(toolCall.id, toolCall.name,
                                              Text::graphemePrefix(result.output, kShownToolOutput)));
            messages.emplace_back(NativeConversationRole::tool, std::move(result.output), toolCall.id,
                                  toolCall.name);
        }

        // Tested after the tools have run: with a limit of 16, step 15 still executes its calls,
        // but their results are not sent to the model. The notice goes out as a delta and into the
        // final text, so that what was streamed and what completed carries agree.
        if (step == limit - 1) {
            std::string notice = "\n\n（已达到单轮最大工具执行步数限制 " + std::to_string(limit) + " 步）";
            emit(AgentTurnEvent::textDelta(notice));
            finalText += notice;
            emit(AgentTurnEvent::completed(Text::trim(finalText)));
            return;
        }
        if (stop.stop_requested()) return;
    }
}

} // namespace

// Wraps the steps so that an exception becomes a failed event, unless the turn has already ended
// or was stopped.
void runTurn(const TurnRequest& request) {
    bool ended = false;
    auto emit = [&](const AgentTurnEvent& event) {
        // Noted before the event is passed on: if the receiver throws on the final event, the turn
        // already counts as ended and no second final event follows.
        if (event.isTerminal()) ended = true;
        request.onEvent(event);
    };
    // A fault in a tool, a wire or the events' receiver ends this turn, never the gateway.
    std::string fault;
    try {
        runSteps(request, emit);
        return;
    } catch (const std::exception& e) {
        fault = e.what();
    } catch (...) {
        fault = "unknown exception";
    }
    if (ended || request.stop.stop_requested()) return;
    try {
        request.onEvent(AgentTurnEvent::failed("内置智能体内部错误：" + fault));
    } catch (...) { // the receiver itself is what failed: nobody is left to tell
    }
}

} // namespace zerva::ZervaNativeAgentEngine
